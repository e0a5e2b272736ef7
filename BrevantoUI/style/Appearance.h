#pragma once

namespace brevanto {

// The appearance a view draws in. Adaptive colours give their dark value only for darkAqua;
// aqua and anything else give the light value. The panel always draws in darkAqua.
enum class Appearance { darkAqua, aqua, other };

}  // namespace brevanto
