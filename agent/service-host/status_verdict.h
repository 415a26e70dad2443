// The status command's exit status: one number a detection rule (Intune,
// SCCM, a script over a fleet) can test, checked in this order:
//
//   3  the service is not installed
//   4  the service is not running: stopped, paused, or on its way
//      (start, stop, pause or continue pending): not healthy yet
//   5  failing: the agent is restarting, or restarted too often within the
//      hour since the service started; or agent.json's agent has no fresh
//      contact.json (missing, damaged, not rewritten within the alive
//      window, or stamped further ahead of the clock than a cycle and a
//      minute); or its latest exchange failed; or none succeeded within the
//      window; or a source's latest upload or read failed. A relay:
//      restarting, restarted too often, or a "central indisponível" line
//      within the last two minutes.
//   6  behind: more unsent alert bytes, all files together, than the limit
//   0  healthy
//
// Usage errors exit 2 before anything is judged.
#pragma once

#include <cstdint>

#include "agent/service-host/status_report.h"

namespace de::service {

inline constexpr int kStatusHealthy = 0;
inline constexpr int kStatusUsage = 2;
inline constexpr int kStatusNotInstalled = 3;
inline constexpr int kStatusNotRunning = 4;
inline constexpr int kStatusFailing = 5;
inline constexpr int kStatusBehind = 6;

// contact.json is rewritten at once when the outcome flips and otherwise at
// least once a minute; it is alive while written within this long plus
// three cycles.
inline constexpr int64_t kContactRewrite = 60;
inline constexpr int64_t kContactMargin = 15;
// A relay has no contact.json: its failure lines say the central server was
// out of reach; none for this long reads as reaching it again.
inline constexpr int64_t kRelayFailureWindow = 120;
// How far ahead of the clock a stamp may be, beyond one cycle: a clock that
// was ahead when the file was written and was set right since would
// otherwise keep a dead agent alive until real time caught up.
inline constexpr int64_t kStampAhead = 60;
// Restarts within the hour (since the service last started) that make a
// crash loop: each restart alone reads as healthy once the agent runs again.
inline constexpr int64_t kRestartLoop = 3;
// The default limit of unsent bytes.
inline constexpr int64_t kDefaultBehind = int64_t(64) << 20;

// The alive window for a cycle of so many seconds.
int64_t aliveWindow(double interval);
// How far in the future a stamp may be for a cycle of so many seconds.
int64_t aheadMargin(double interval);

// Sets the report's verdict and its one-line reason.
void judgeStatus(statusReport& r);

}  // namespace de::service
