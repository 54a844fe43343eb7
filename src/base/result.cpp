#include "base/result.h"

namespace vesk {

std::string Error::text() const {
    std::string out;
    for (const auto& part : chain_) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

const std::string& Error::root_message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
}

std::string_view error_kind_text(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Other: return "other error";
        case ErrorKind::NotFound: return "entity not found";
        case ErrorKind::PermissionDenied: return "permission denied";
        case ErrorKind::AlreadyExists: return "entity already exists";
        case ErrorKind::NotADirectory: return "not a directory";
        case ErrorKind::IsADirectory: return "is a directory";
        case ErrorKind::InvalidInput: return "invalid input parameter";
        case ErrorKind::InvalidData: return "invalid data";
        case ErrorKind::WriteZero: return "write zero";
        case ErrorKind::UnexpectedEof: return "unexpected end of file";
        case ErrorKind::Interrupted: return "operation interrupted";
        case ErrorKind::TimedOut: return "timed out";
        case ErrorKind::WouldBlock: return "operation would block";
        case ErrorKind::BrokenPipe: return "broken pipe";
        case ErrorKind::ConnectionRefused: return "connection refused";
        case ErrorKind::ConnectionReset: return "connection reset";
        case ErrorKind::Unsupported: return "unsupported";
    }
    return "other error";
}

}  // namespace vesk
