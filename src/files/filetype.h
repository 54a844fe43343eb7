// What an uploaded file holds, told from its bytes: an accepted image, video, PDF, Office
// document or UTF-8 text, as the extension it is stored under, or nothing (refused). Each format
// is known by its signature and, for containers, a little structure (the ISO brand, the Matroska
// document type, a ZIP's central directory, an OLE2 compound file's stream names); nothing is
// read beyond the given bytes. The name only picks the extension of a text file. Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vesk {

inline constexpr std::string_view kUnsupportedFileTypeText =
    "不支持的文件类型：只能上传图片（PNG、JPEG、GIF、WebP）、视频、PDF、Office 文档或 UTF-8 文本";

// The text extensions a text file may keep from its name, in this order.
inline constexpr std::string_view kTextExtensions[] = {
    "txt",  "md",  "markdown", "rst",  "csv",   "tsv",  "json", "jsonl", "log", "yaml",
    "yml",  "toml", "ini",     "conf", "cfg",   "xml",  "html", "htm",   "css", "js",
    "ts",   "tsx", "jsx",      "py",   "rb",    "go",   "rs",   "java",  "kt",  "swift",
    "c",    "h",   "cc",       "cpp",  "hpp",   "cs",   "php",  "sh",    "bash", "zsh",
    "sql",  "diff", "patch",   "tex",  "srt",   "vtt",
};

// The ZIP rule reads at most this much of the end of a file for the end-of-directory record.
inline constexpr std::size_t kZipEndSearchBytes = 65'557;

// The extension for the content (one of png, jpg, gif, webp, mov, m4v, 3g2, 3gp, mp4, webm,
// mkv, avi, pdf, docx, xlsx, pptx, doc, xls, ppt or a text extension), or none. The first rule
// that decides wins; see filetype.cpp for the rules.
std::optional<std::string_view> detect_file_type(std::string_view bytes,
                                                 std::optional<std::string_view> name);

// The kind of a legacy Office compound file ("doc", "xls" or "ppt") by the names of the streams
// under its root storage; none for anything else or any malformed structure.
std::optional<std::string_view> ole2_office_kind(std::string_view bytes);

}  // namespace vesk
