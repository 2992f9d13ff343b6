// SPDX-License-Identifier: MIT
#pragma once
// The bearer token every HTTP request must carry. It lives in a file only its owner can read,
// so that whoever may drive the wall is whoever may read that file.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/app_paths.hpp"
#include "common/outcome.hpp"

namespace velmora::serve {

// <config dir>/serve-token, the config dir being $XDG_CONFIG_HOME or ~/.config plus the app id.
Outcome<std::filesystem::path> default_token_path(const Environment& env);

// Reads the token from `path`, creating the file first (and its missing folders, mode 0700;
// folders that exist keep their mode) when it does not exist: 32 random bytes written as 64
// lower-case hexadecimal digits, mode 0600. An existing file is refused when others may read or
// write it, or when it holds fewer than 32 characters; "拒绝使用令牌文件 {path}：{reason}" when it
// is a symbolic link, not a regular file, or not owned by the user running the service.
Outcome<std::string> load_or_create_token(const std::filesystem::path& path);

// Compares in time that depends only on the expected token's length, so a caller cannot find
// the token one character at a time by timing refusals.
bool constant_time_equal(std::string_view expected, std::string_view given);

// The token from an "Authorization: Bearer <token>" header value; empty when it has another form.
std::string_view bearer_token(std::string_view authorization);

}  // namespace velmora::serve
