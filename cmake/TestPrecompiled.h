// Headers that nearly every test file includes, compiled once per build into one precompiled header that all test
// executables share. Only headers whose meaning does not depend on a test's own macros belong here.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/format.h"
#include "core/base/result.h"
#include "core/json/json.h"
