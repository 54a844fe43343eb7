#include "files/uploadchunk.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/text.h"

namespace vesk {

namespace {

const Json* member(const Json& body, std::string_view key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// A JSON number written without fraction or exponent and not negative (a body built in code
// may hold a non-negative value as a signed integer).
std::optional<std::uint64_t> non_negative_integer(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> upload_id(const Json& body) {
    const Json* id = member(body, "upload");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    const auto& text = id->get_ref<const std::string&>();
    if (text.empty() || utf8_length(text) > kUploadIdMaxChars) return std::nullopt;
    return text;
}

std::optional<std::string> upload_name(const Json& body) {
    const Json* name = member(body, "name");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    const auto& text = name->get_ref<const std::string&>();
    if (utf8_length(text) > kUploadNameMaxChars) return std::nullopt;
    return text;
}

UploadChunkRead refused(UploadChunkRead read, std::uint16_t status, std::string message, bool discard) {
    read.refusal = UploadFailure{status, std::move(message)};
    read.discard = discard;
    return read;
}

}  // namespace

UploadChunkRead read_upload_chunk(const Json& body, std::size_t chunk_text_limit,
                                  const std::function<std::uint64_t()>& limit_bytes) {
    UploadChunkRead read;
    if (!body.is_object()) return refused(std::move(read), 400, "上传请求格式不对", false);
    auto id = upload_id(body);
    if (!id) return refused(std::move(read), 400, "上传缺少有效的 upload id", false);
    read.chunk.id = std::move(*id);
    if (const Json* cancel = member(body, "cancel"); cancel != nullptr && cancel->is_boolean() && cancel->get<bool>()) {
        read.chunk.cancel = true;
        return read;
    }
    const auto offset = non_negative_integer(member(body, "offset"));
    const auto size = non_negative_integer(member(body, "size"));
    if (!offset || !size) return refused(std::move(read), 400, "上传缺少 offset 或 size", true);
    const Json* more = member(body, "more");
    if (more == nullptr || !more->is_boolean()) return refused(std::move(read), 400, "上传缺少 more", true);
    const Json* data = member(body, "data");
    if (data == nullptr || !data->is_string()) return refused(std::move(read), 400, "上传缺少 data", true);
    const auto& text = data->get_ref<const std::string&>();
    if (text.size() > chunk_text_limit)
        return refused(std::move(read), 413, "上传分片过大：超过 " + std::to_string(chunk_text_limit) + " 字节", true);
    if (*size == 0) return refused(std::move(read), 400, "文件是空的", true);
    const std::uint64_t limit = limit_bytes();
    if (*size > limit)
        return refused(std::move(read), 413,
                       "文件过大：" + std::to_string(*size) + " 字节，上限 " + std::to_string(limit) + " 字节", true);
    read.chunk.name = upload_name(body);
    auto decoded = base64_decode(text);
    if (!decoded) return refused(std::move(read), 400, "上传数据不是有效的 base64", true);
    read.chunk.offset = *offset;
    read.chunk.size = *size;
    read.chunk.more = more->get<bool>();
    read.chunk.bytes = decoded.release_value();
    return read;
}

}  // namespace vesk
