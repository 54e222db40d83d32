#pragma once

#include <vector>

class QWindow;

namespace platform {

// The windows ordered as the window manager stacks them, lowest first (its _NET_CLIENT_LIST_STACKING
// list). Windows it does not list (not on the screen, not managed, or no X11) come first, in the
// order given. GUI thread only.
std::vector<QWindow*> windowsInStackingOrder(std::vector<QWindow*> windows);

// Brings the windows above other programs' windows while they keep their order among themselves:
// each is raised in turn from the lowest up, so the one that was on top (a window the user just
// clicked, a sheet over its window) ends on top again. GUI thread only.
void raiseKeepingOrder(const std::vector<QWindow*>& windows);

}  // namespace platform
