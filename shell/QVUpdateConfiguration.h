#pragma once

// Where the application looks for its updates. The feed is read from
//   <QVUpdateFeedHost>/v0.1/public/updates/apps/<application telemetry secret as 8-4-4-4-12>
// An empty host turns update checks off: no check runs and the menu offers none.
inline constexpr const char* QVUpdateFeedHost = "";
