// The web console: one self-contained HTML page (console.html beside this
// file), turned into a constant at build time.
// Thread-safety: an immutable constant.
#pragma once

#include <string_view>

namespace zorvel::daemon::gateway {

std::string_view ConsolePage();

}  // namespace zorvel::daemon::gateway
