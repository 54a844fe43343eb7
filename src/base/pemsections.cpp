#include "base/pemsections.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>

namespace vesk {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

PemWalk walk_pem_sections(
    std::string_view bytes,
    const std::function<bool(std::string_view label, const unsigned char* der, long length)>& visit) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return PemWalk::malformed;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return PemWalk::malformed;
    ERR_clear_error();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            const unsigned long code = ERR_peek_last_error();
            ERR_clear_error();
            // No further "-----BEGIN" line: the walk is over.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                return PemWalk::done;
            }
            return PemWalk::malformed;
        }
        const bool more = visit(name, data, length);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_cleanse(data, static_cast<std::size_t>(length));
        OPENSSL_free(data);
        if (!more) return PemWalk::done;
    }
}

}  // namespace vesk
