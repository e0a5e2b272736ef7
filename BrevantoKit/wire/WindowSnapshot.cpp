/*
 * Hashes rectangles and window keys by folding their fields one after another through hashCombine,
 * over the same fields their equality compares, so that equal values get equal hashes.
 */
#include "wire/WindowSnapshot.h"

#include "wire/Hash.h"

std::size_t std::hash<brevanto::Rect>::operator()(const brevanto::Rect& r) const noexcept {
  // + 0.0 turns -0 into +0, so that equal rectangles hash alike.
  std::hash<double> hd;
  std::size_t h = hd(r.x + 0.0);
  h = brevanto::hashCombine(h, hd(r.y + 0.0));
  h = brevanto::hashCombine(h, hd(r.width + 0.0));
  return brevanto::hashCombine(h, hd(r.height + 0.0));
}

std::size_t std::hash<brevanto::WindowKey>::operator()(const brevanto::WindowKey& k) const noexcept {
  return brevanto::hashCombine(std::hash<std::int32_t>()(k.pid), std::hash<std::uint32_t>()(k.windowNumber));
}
