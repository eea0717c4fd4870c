// Headers that most library sources include, compiled once per build into one precompiled header that every project
// library shares: each library's unity batch reads it instead of parsing the standard library and the project's base
// headers again. Only the standard library and the lowest project headers belong here (never a third-party header,
// and nothing whose meaning depends on a library's own macros).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/result.h"
#include "core/base/utf8.h"
#include "core/json/json.h"
