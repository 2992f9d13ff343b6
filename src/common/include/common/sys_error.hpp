// SPDX-License-Identifier: MIT
#pragma once
// The system error text shown to operators: the operating system's description of the error
// number followed by " (os error N)", e.g. "No such file or directory (os error 2)".

#include <string>

namespace velmora {

std::string system_error_text(int error_number);

// The text for the current errno; read it right after the failing call.
std::string last_system_error_text();

}  // namespace velmora
