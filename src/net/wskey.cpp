#include "net/wskey.h"

#include <openssl/sha.h>

#include <string>

#include "base/base64.h"
#include "base/text.h"
#include "net/wsframe.h"

namespace vesk {

std::string websocket_accept_key(std::string_view key) {
    std::string input(unicode_trim(key));
    input.append(kWebSocketGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace vesk
