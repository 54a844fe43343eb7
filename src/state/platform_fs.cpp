// Private files and folders on top of the platform file services.
#include "state/platform_fs.h"

#include <cctype>
#include <string>
#include <vector>

#include "platform/filestamp.h"
#include "platform/sddl.h"
#include "state/paths.h"
#include "state/tokens.h"

namespace vesk {

namespace {

// Names mkstemp draws before it gives up on a directory where every name is taken.
constexpr int kTempNameAttempts = 10000;
// Characters of the random code in a temporary name (what random_code draws).
constexpr std::size_t kTempCodeChars = 8;
// Access-entry flag: the entry only passes down to children and does not apply to the object.
constexpr std::uint8_t kInheritOnlyAce = 0x08;

Error denied(std::string message) { return fail(std::move(message), ErrorKind::PermissionDenied); }

// Permission bits as ls and chmod write them: four octal digits ("0644", "1777").
std::string mode_text(unsigned mode) {
    std::string text(4, '0');
    for (std::size_t i = text.size(); i-- > 0; mode >>= 3) {
        text[i] = static_cast<char>('0' + (mode & 7));
    }
    return text;
}

// Path separators and roots. On Windows "\\" separates too, and a root is "X:\\", "\\\\?\\X:\\"
// or a leading separator; elsewhere the root is "/".
#if defined(_WIN32)
bool is_separator(char c) { return c == '/' || c == '\\'; }
std::size_t root_length(const std::string& text) {
    const auto drive = [&](std::size_t at) {
        return text.size() > at + 2 && std::isalpha(static_cast<unsigned char>(text[at])) &&
               text[at + 1] == ':' && is_separator(text[at + 2]);
    };
    if (drive(0)) return 3;
    if (text.size() > 4 && is_separator(text[0]) && is_separator(text[1]) && text[2] == '?' &&
        is_separator(text[3]) && drive(4))
        return 7;
    return !text.empty() && is_separator(text[0]) ? 1 : 0;
}
#else
bool is_separator(char c) { return c == '/'; }
std::size_t root_length(const std::string& text) { return !text.empty() && text[0] == '/' ? 1 : 0; }
#endif
// A component that is a root (it ends with a separator; no name does).
bool is_root(const std::string& part) { return !part.empty() && is_separator(part.back()); }

// The components of a path: its root first when it is absolute, then the names; empty and
// "." components are dropped, ".." is kept.
std::vector<std::string> path_components(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = root_length(text);
    if (i > 0) out.push_back(text.substr(0, i));
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && !is_separator(text[j])) ++j;
        std::string name = text.substr(i, j - i);
        if (!name.empty() && name != ".") out.push_back(std::move(name));
        i = j + 1;
    }
    return out;
}

std::string join_components(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (is_root(parts[i])) {
            out.assign(parts[i]);
            continue;
        }
        if (!out.empty() && !is_separator(out.back())) out += platform::kJoinSeparator;
        out += parts[i];
    }
    return out;
}

// Whether `name` is prefix, kTempCodeChars characters of the temporary-name alphabet, suffix.
bool is_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (name.size() != prefix.size() + kTempCodeChars + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const std::string_view code = name.substr(prefix.size(), kTempCodeChars);
    return code.find_first_not_of(kTempNameAlphabet) == std::string_view::npos;
}

// The lexical parent of a path, or none for a root or a single relative name.
std::optional<std::string> parent_of(const std::string& text) {
    auto parts = path_components(text);
    if (parts.empty() || (parts.size() == 1 && is_root(parts[0]))) return std::nullopt;
    std::string parent = join_components(parts, parts.size() - 1);
    if (parent.empty()) return std::nullopt;
    return parent;
}

bool starts_with_components(const std::vector<std::string>& path,
                            const std::vector<std::string>& prefix) {
    if (prefix.size() > path.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (path[i] != prefix[i]) return false;
    return true;
}

// Whether `p` is a symbolic link that only the user or the system can have put there.
bool trusted_link(const std::string& p) {
    auto trusted = platform::link_is_trusted(utf8_path(p));
    return trusted.ok() && *trusted;
}

// A directory of the walk. Where a link may stand (the home directory or above it), a trusted
// link there is followed; everywhere else a link opens as itself, and the caller refuses it.
Result<platform::File> open_walked_dir(const std::string& d, bool link_may_stand) {
    if (link_may_stand) {
        auto probe = platform::probe_path(utf8_path(d));
        if (probe.ok() && probe->reparse_point && trusted_link(d)) {
            return platform::open_file(utf8_path(d), platform::OpenFor::DirectoryThroughLink);
        }
    }
    return platform::open_file(utf8_path(d), platform::OpenFor::Directory);
}

// `links_allowed`: how many leading components (the root counted) may be trusted links,
// which are followed: those of the home directory, when the path lies inside it.
Result<void> create_missing_components(const std::string& path, std::size_t links_allowed) {
    auto parts = path_components(path);
    std::size_t last_name = parts.size();
    for (std::size_t i = parts.size(); i-- > 0;) {
        if (!is_root(parts[i])) {
            last_name = i;
            break;
        }
    }
    std::string p;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (is_root(parts[i])) {
            p = parts[i];
            continue;
        }
        if (!p.empty() && !is_separator(p.back())) p += platform::kJoinSeparator;
        p += parts[i];
        auto probe = platform::probe_path(utf8_path(p));
        if (probe.ok() && probe->reparse_point && i < links_allowed && trusted_link(p)) {
            probe = platform::stat_path(utf8_path(p));  // what the link leads to
            if (probe.ok() && probe->directory) continue;
        }
        if (probe.ok()) {
            if (probe->reparse_point) return denied(p + " is a reparse point");
            if (probe->directory) continue;
            return fail(p + " is not a directory", ErrorKind::NotADirectory);
        }
        if (probe.error().kind() != ErrorKind::NotFound) return probe.release_error();
        // The target is made owner-only from its creation; the folders between take the umask.
        // Another process may create the same folder between the probe and here (two commands
        // starting on a fresh machine): a folder that exists now is as good as one made here.
        auto created = platform::create_directory(utf8_path(p), i == last_name ? 0700 : 0777);
        if (!created.ok() && created.error().kind() != ErrorKind::AlreadyExists)
            return created.release_error();
        auto made = TRY(platform::probe_path(utf8_path(p)));
        if (!made.directory || made.reparse_point) return denied(p + " is not a plain directory");
    }
    return {};
}

}  // namespace

Result<void> check_security(const platform::SecurityInfo& info, std::string_view current_user,
                            bool strict) {
    const std::string& owner = info.owner;
    bool owner_ok = owner == current_user || owner == kSidAdministrators ||
                    owner == kSidLocalSystem || (!strict && owner == kSidTrustedInstaller);
    if (!owner_ok) return denied("owner " + owner + " is not the current user");
    if (!info.dacl) return denied("a null DACL grants everyone access");
    // Entries made from POSIX mode bits are refused in the terms of the mode.
    auto grants_access_to = [&info](const std::string& sid) {
        if (info.posix_mode) {
            return denied("mode " + mode_text(*info.posix_mode) + " grants access to other users");
        }
        return denied("DACL grants access to " + sid);
    };
    bool granted = false;
    for (const auto& ace : *info.dacl) {
        if (ace.flags & kInheritOnlyAce) continue;
        switch (ace.type) {
            case platform::AccessEntry::Type::Allowed: {
                if (ace.mask == 0) break;
                if (ace.sid == current_user) {
                    granted = true;
                    break;
                }
                if (ace.sid == kSidAdministrators || ace.sid == kSidLocalSystem) break;
                if (strict) return grants_access_to(ace.sid);
                if (ace.sid == kSidTrustedInstaller) break;
                if (ace.mask & kTakeoverRights) return grants_access_to(ace.sid);
                break;
            }
            case platform::AccessEntry::Type::Denied:
            case platform::AccessEntry::Type::MandatoryLabel: break;
            case platform::AccessEntry::Type::Other: return denied("unsupported ACE in DACL");
        }
    }
    if (strict && !granted) {
        if (info.posix_mode) {
            return denied("mode " + mode_text(*info.posix_mode) +
                          " does not grant the current user access");
        }
        return denied("DACL does not grant the current user access");
    }
    return {};
}

std::string private_acl_text(std::string_view user_sid, unsigned mode) {
    return platform::private_dacl_text(user_sid, mode);
}

std::string final_path_text(std::string_view reported) {
    constexpr std::string_view kUnc = "\\\\?\\UNC\\";
    constexpr std::string_view kVerbatim = "\\\\?\\";
    std::string out;
    if (reported.substr(0, kUnc.size()) == kUnc) {
        out = "//";
        out += reported.substr(kUnc.size());
    } else if (reported.substr(0, kVerbatim.size()) == kVerbatim) {
        std::string_view rest = reported.substr(kVerbatim.size());
        if (rest.substr(0, 7) == "Volume{") out = "//?/";
        out += rest;
    } else {
        out = reported;
    }
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

Result<void> check_plain_file(const platform::File& file) {
    auto attrs = TRY(platform::file_attributes(file));
    if (attrs.directory || attrs.reparse_point || !attrs.regular)
        return denied("path is not a plain file");
    if (attrs.links == 0) return denied("file was replaced while it was opened");
    if (attrs.links != 1) return denied("file has multiple hard links");
    return check_owner_and_dacl(file, true);
}

Result<platform::File> open_plain_file(const Path& path) {
    for (int attempt = 1;; ++attempt) {
        auto file = TRY(platform::open_file(path, platform::OpenFor::Read));
        auto checked = check_plain_file(file);
        if (checked.ok()) return file;
        // Replaced since the open (a file never gets a link back): the path names the new one.
        auto attrs = platform::file_attributes(file);
        if (attempt < kPlainFileOpenAttempts && attrs.ok() && attrs->links == 0) continue;
        return checked.release_error();
    }
}

Result<void> check_owner_and_dacl(const platform::File& file, bool strict) {
    auto info = TRY(platform::file_security(file));
    auto user = TRY(platform::current_user_sid());
    return check_security(info, user, strict);
}

Result<void> set_private_acl(const platform::File& file, unsigned mode) {
    return platform::apply_private_access(file, mode);
}

Result<void> write_file_with_mode(const Path& path, std::string_view bytes, unsigned mode) {
    // The bytes go to a file that is private from its creation and appears under the target's
    // name only when complete, with its final mode; a link at the target is never followed.
    Path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string prefix = ".";
    prefix += path_utf8(path.filename());
    prefix += '-';
    auto temp = TRY(mkstemp(dir, prefix, ".tmp"));
    auto written = [&]() -> Result<void> {
        TRY(platform::write_all(temp.file, bytes));
        TRY(platform::flush_to_disk(temp.file));
        TRY(set_private_acl(temp.file, mode));
        temp.file.close();
        return replace_file(temp.path, path);
    }();
    if (!written.ok()) {
        temp.file.close();
        (void)platform::remove_file(temp.path);
    }
    return written;
}

Result<void> ensure_private_dir(const Path& path) {
    const std::string target = path_utf8(path);
    const auto home = path_components(path_utf8(home_dir()));
    const auto target_parts = path_components(target);
    const bool inside_home = starts_with_components(target_parts, home);
    // A home reached through a link (a home folder on another disk, a HOME that names a
    // link) is followed when nobody else could have planted the link; below the home
    // directory every link is refused.
    const std::size_t links_allowed = inside_home ? home.size() : 0;
    auto link_may_stand = [&](const std::string& d) {
        return path_components(d).size() <= links_allowed;
    };
    TRY(create_missing_components(target, links_allowed));

    {
        auto dir = TRY(open_walked_dir(target, link_may_stand(target)));
        auto attrs = TRY(platform::file_attributes(dir));
        if (attrs.reparse_point) return denied(target + " is a reparse point");
        TRY(set_private_acl(dir, 0700));
    }

    std::string d = target;
    bool strict = true;
    for (;;) {
        {
            auto dir = TRY(open_walked_dir(d, link_may_stand(d)));
            auto attrs = TRY(platform::file_attributes(dir));
            if (!attrs.directory || attrs.reparse_point)
                return denied(d + " is not a plain directory");
            auto checked = check_owner_and_dacl(dir, strict);
            if (!checked.ok())
                return Error(d + ": " + checked.error().text(), checked.error().kind());
        }
        if (inside_home && path_components(d) == home) return {};
        auto parent = parent_of(d);
        if (!parent || *parent == d) return {};
        d = *parent;
        strict = false;
    }
}

void remove_stale_temp_files(const Path& dir, std::string_view prefix, std::string_view suffix,
                             std::chrono::seconds max_age) {
    auto names = platform::directory_names(dir);
    if (!names) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t cutoff =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - max_age).count();
    for (const std::string& name : *names) {
        if (!is_temp_name(name, prefix, suffix)) continue;
        const Path path = dir / utf8_path(name);
        auto attrs = platform::probe_path(path);
        if (!attrs || !attrs->regular) continue;
        auto stamp = platform::file_stamp(path);
        if (!stamp || !stamp->has_value() || (*stamp)->modified_ns > cutoff) continue;
        (void)platform::remove_file(path);
    }
}

Result<TempFile> mkstemp(const Path& dir, std::string_view prefix, std::string_view suffix) {
    return mkstemp_with(dir, prefix, suffix, [] { return random_code(kTempNameAlphabet); });
}

Result<TempFile> mkstemp_with(const Path& dir, std::string_view prefix, std::string_view suffix,
                              const std::function<std::string()>& draw_code) {
    std::string base = path_utf8(dir);
    if (!base.empty() && base.back() != '/' && base.back() != '\\') base += platform::kJoinSeparator;
    std::optional<Error> last_clash;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        std::string name = base;
        name += prefix;
        name += draw_code();
        name += suffix;
        auto opened = platform::open_file(utf8_path(name), platform::OpenFor::CreateNew, 0600);
        if (!opened.ok()) {
            if (opened.error().kind() != ErrorKind::AlreadyExists) return opened.release_error();
            last_clash = opened.release_error();
            continue;
        }
        TempFile temp{opened.release_value(), utf8_path(name)};
        auto made_private = set_private_acl(temp.file, 0600);
        if (!made_private.ok()) {
            temp.file.close();
            (void)platform::remove_file(temp.path);
            return made_private.release_error();
        }
        return temp;
    }
    return *last_clash;
}

Result<void> replace_file(const Path& source, const Path& destination) {
    auto src = TRY(platform::open_file(source, platform::OpenFor::ReadWrite));
    auto src_attrs = TRY(platform::file_attributes(src));
    if (src_attrs.directory || src_attrs.reparse_point || !src_attrs.regular)
        return denied("rename source is not a plain file");

    const std::string dest_text = path_utf8(destination);
    auto dest_parts = path_components(dest_text);
    std::string dir_path = ".";
    if (dest_parts.size() > 1) dir_path = join_components(dest_parts, dest_parts.size() - 1);
    auto dir = TRY(platform::open_file(utf8_path(dir_path), platform::OpenFor::Directory));
    auto dir_attrs = TRY(platform::file_attributes(dir));
    if (!dir_attrs.directory || dir_attrs.reparse_point)
        return denied("rename destination is not a plain directory");

    if (dest_parts.empty() || is_root(dest_parts.back()) || dest_parts.back() == "..")
        return fail("destination has no file name", ErrorKind::InvalidInput);
    const std::string name = dest_parts.back();

    auto existing = platform::probe_path(destination);
    if (existing.ok()) {
        if (existing->directory || existing->reparse_point)
            return denied("refusing to replace " + dest_text);
    } else if (existing.error().kind() != ErrorKind::NotFound) {
        return existing.release_error();
    }

    // The rename goes through the open directory; its final path must still be known, as it is
    // where the file will be found afterwards.
    if (!final_path_of_handle(dir)) return denied("无法确认目标目录");
    return platform::rename_into(src, source, dir, name);
}

std::optional<std::string> final_path_of_handle(const platform::File& file) {
    auto reported = platform::reported_final_path(file);
    if (!reported || reported->empty()) return std::nullopt;
    // A POSIX path is already in its final form, and "\" in it is part of a name.
    if ((*reported)[0] == '/') return reported;
    if (reported->substr(0, 4) != "\\\\?\\") return std::nullopt;  // not a file system object
    return final_path_text(*reported);
}

}  // namespace vesk
