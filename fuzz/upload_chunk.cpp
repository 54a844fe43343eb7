// libFuzzer target for the fields of one upload chunk from the phone.
//
// The input is a JSON chunk body (anything else is taken as the chunk's data). Checks, beyond
// "no crash": every refusal is one of the listed statuses and texts, and drops the upload
// exactly when the upload id was good; the size limit is asked for only once the checks before
// it have passed; an accepted chunk holds the decoded data, its id and name within their
// lengths; any bytes sent as a well-formed chunk arrive whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "files/uploadchunk.h"

#include "check.h"

namespace {

using namespace vesk;
using fuzzing::check;

constexpr std::size_t kChunkTextLimit = 16'384;
constexpr std::uint64_t kLimit = 1'000'000;

// Whether the refusal is a listed one, and whether it comes before the size limit is known.
bool listed(const UploadFailure& f, bool& before_limit) {
    before_limit = true;
    if (f.status == 400 && (f.message == "上传请求格式不对" || f.message == "上传缺少有效的 upload id" ||
                            f.message == "上传缺少 offset 或 size" || f.message == "上传缺少 more" ||
                            f.message == "上传缺少 data" || f.message == "文件是空的"))
        return true;
    if (f.status == 413 && f.message == "上传分片过大：超过 16384 字节") return true;
    before_limit = false;
    if (f.status == 400 && f.message == "上传数据不是有效的 base64") return true;
    return f.status == 413 && f.message.starts_with("文件过大：") && f.message.ends_with(" 字节，上限 1000000 字节");
}

UploadChunkRead read(const Json& body, bool& asked) {
    asked = false;
    return read_upload_chunk(body, kChunkTextLimit, [&asked] {
        asked = true;
        return kLimit;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_json_document(bytes);
    if (const Json* body = std::get_if<Json>(&parsed)) {
        bool asked = false;
        const UploadChunkRead got = read(*body, asked);
        if (got.refusal) {
            bool before_limit = false;
            check(listed(*got.refusal, before_limit));
            check(asked == !before_limit);
            const bool early = got.refusal->message == "上传请求格式不对" || got.refusal->message == "上传缺少有效的 upload id";
            check(got.discard == !early);
        } else if (!got.chunk.cancel) {
            check(asked && got.chunk.size >= 1 && got.chunk.size <= kLimit);
            check(got.chunk.bytes == *base64_decode((*body)["data"].get<std::string>()));
        }
        if (!got.refusal || got.discard) {
            check(!got.chunk.id.empty() && utf8_length(got.chunk.id) <= kUploadIdMaxChars);
            check(got.chunk.id == (*body)["upload"].get<std::string>());
        }
        if (got.chunk.name) check(utf8_length(*got.chunk.name) <= kUploadNameMaxChars);
    }

    // The input's bytes as the one chunk of a file of their size.
    Json chunk = Json::object();
    chunk["upload"] = "u-1";
    chunk["offset"] = 0;
    chunk["size"] = size;
    chunk["more"] = false;
    chunk["data"] = base64_encode(bytes.substr(0, kChunkTextLimit / 4 * 3));
    chunk["name"] = utf8_lossy(bytes.substr(0, 8));
    bool asked = false;
    const UploadChunkRead sent = read(chunk, asked);
    if (size == 0) {
        check(sent.refusal && sent.refusal->message == "文件是空的" && !asked);
    } else {
        check(!sent.refusal && sent.chunk.bytes == bytes.substr(0, kChunkTextLimit / 4 * 3));
        check(sent.chunk.size == size && !sent.chunk.more && sent.chunk.name == utf8_lossy(bytes.substr(0, 8)));
    }
    return 0;
}
