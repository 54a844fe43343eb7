// The fields of one chunk of a phone's upload (POST /api/upload), read and checked in their
// fixed order: the upload id, a cancel, offset and size, more, the data text and its size,
// the declared size against the limit, the name, the data's base64. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"

namespace vesk {

inline constexpr std::size_t kUploadIdMaxChars = 40;
inline constexpr std::size_t kUploadNameMaxChars = 255;

// A refused upload step: the HTTP status and the phone's text.
struct UploadFailure {
    std::uint16_t status = 500;
    std::string message;
};

struct UploadChunk {
    std::string id;
    bool cancel = false;  // a cancel reads nothing more
    std::uint64_t offset = 0;
    std::uint64_t size = 0;  // the whole file's, as declared
    bool more = false;
    std::optional<std::string> name;  // none when missing, not a text or too long
    std::string bytes;                // the decoded data
};

// What a chunk body gives: the chunk, or the refusal of its first failing check; with
// `discard`, that refusal also drops the upload named by `chunk.id`. `limit_bytes` gives the
// size limit, asked only once the earlier checks have passed.
struct UploadChunkRead {
    UploadChunk chunk;
    std::optional<UploadFailure> refusal;
    bool discard = false;
};
UploadChunkRead read_upload_chunk(const Json& body, std::size_t chunk_text_limit,
                                  const std::function<std::uint64_t()>& limit_bytes);

}  // namespace vesk
