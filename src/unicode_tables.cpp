// Placeholder until the generated tables land.
#include "unicode_tables.h"

namespace vesk::unicode {

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}
bool is_numeric(char32_t cp) { return cp >= U'0' && cp <= U'9'; }
bool is_wide(char32_t) { return false; }

}  // namespace vesk::unicode
