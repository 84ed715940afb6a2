#pragma once
// A window started by an ordinary user must not carry rights given to its
// program file: Qt loads plugins, styles and input methods the user chooses,
// and each would inherit them.

// Drops every capability of the process (effective, permitted, inheritable,
// ambient, and the bounding set as far as allowed) unless it runs as root.
// True when there was a capability to drop. Call before any library loads.
bool DropFileRights();

// The status line's note that the rights were dropped.
inline constexpr char kRightsDroppedText[] =
    "Network rights of the program file dropped: a window does not keep them.";
