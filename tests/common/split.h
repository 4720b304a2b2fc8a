// Input cut at every position: a reader must give the same result however the bytes arrive.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarvex::test {

// Calls check(cut) for every cut from first up to size - 1, each inside a trace that names the
// cut, so a failure says where the input was cut.
inline void ForEachCut(size_t size, size_t first, const std::function<void(size_t cut)>& check) {
  for (size_t cut = first; cut < size; ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    check(cut);
    if (::testing::Test::HasFatalFailure()) return;  // one broken cut is enough to show
  }
}

// Calls check(head, tail) for every way of cutting input in two non-empty pieces.
inline void ForEachSplit(std::string_view input,
                         const std::function<void(std::string head, std::string tail)>& check) {
  ForEachCut(input.size(), 1, [&](size_t cut) {
    check(std::string(input.substr(0, cut)), std::string(input.substr(cut)));
  });
}

}  // namespace tarvex::test
