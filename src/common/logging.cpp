/*
 * Defines the logging categories with one default threshold picked at compile time, which Qt's
 * filter rules can still override at run time.
 */
#include "common/logging.h"

namespace {

#ifdef MELODECK_DEVELOPMENT_BUILD
constexpr QtMsgType lowestEnabledLevel = QtDebugMsg;
#else
constexpr QtMsgType lowestEnabledLevel = QtInfoMsg;
#endif

} // namespace

// The quoted name is what filter rules match, so melodeck.activation.debug=true turns on debug
// lines for this category alone. The variable must match its declaration in the header, or code
// that logs to it fails to link.
Q_LOGGING_CATEGORY(lcActivation, "melodeck.activation", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcApi, "melodeck.api", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcApp, "melodeck.app", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcAudio, "melodeck.audio", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcBattery, "melodeck.battery", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcDevice, "melodeck.device", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcDownloads, "melodeck.downloads", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcFiles, "melodeck.files", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcHome, "melodeck.home", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcMessenger, "melodeck.messenger", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcPlayer, "melodeck.player", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcPlaylist, "melodeck.playlist", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcPlayLog, "melodeck.playlog", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcUpdate, "melodeck.update", lowestEnabledLevel)
Q_LOGGING_CATEGORY(lcWakeLock, "melodeck.wakelock", lowestEnabledLevel)
