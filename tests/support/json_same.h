// Strict equality of JSON values, for round trips through the reader and the writers. No test
// framework here: the fuzz targets use it too.
#pragma once

#include <cmath>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vesk::support {

// Equality that also tells the number kinds apart, treats NaN as equal to NaN and -0.0 as
// different from 0.0, and compares object order.
inline bool same_value(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::number_float: {
            const double x = a.get<double>(), y = b.get<double>();
            if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
            return x == y && std::signbit(x) == std::signbit(y);
        }
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same_value(a[i], b[i])) return false;
            return true;
        }
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
                if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
            return true;
        }
        default: return a == b;
    }
}

}  // namespace vesk::support
