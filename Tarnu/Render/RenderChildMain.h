#pragma once

// The families a render child draws without the application's start-up:
// over a `RenderRoot` of demo state, with the view clock moving only by each
// scene's settle.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu::render {

struct ChildFamily {
    std::string_view flag;
    std::string_view name;
};
// In the order the program's start-up examines them.
const std::vector<ChildFamily>& childFamilies();
bool isChildFamily(std::string_view flag);

// In a render child: draws the first of these families named on the command
// line (argument 0 is the program) and returns its status; nothing when the
// command line names none of them.
std::optional<int> runChildFamily(const std::vector<std::string>& arguments);

}  // namespace tarnu::render
