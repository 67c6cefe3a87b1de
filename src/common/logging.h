#pragma once

#include <QLoggingCategory>

// The player's logging categories, one per component. Development builds show every level;
// other builds start at info, so debug lines (which may carry internals) never reach a shop's log.
// A test that checks a debug line enables its category itself with
// QLoggingCategory::setFilterRules.

Q_DECLARE_LOGGING_CATEGORY(lcActivation) // melodeck.activation
Q_DECLARE_LOGGING_CATEGORY(lcApi)        // melodeck.api
Q_DECLARE_LOGGING_CATEGORY(lcApp)        // melodeck.app
Q_DECLARE_LOGGING_CATEGORY(lcAudio)      // melodeck.audio
Q_DECLARE_LOGGING_CATEGORY(lcBattery)    // melodeck.battery
Q_DECLARE_LOGGING_CATEGORY(lcDevice)     // melodeck.device
Q_DECLARE_LOGGING_CATEGORY(lcDownloads)  // melodeck.downloads
Q_DECLARE_LOGGING_CATEGORY(lcFiles)      // melodeck.files
Q_DECLARE_LOGGING_CATEGORY(lcHome)       // melodeck.home
Q_DECLARE_LOGGING_CATEGORY(lcMessenger)  // melodeck.messenger
Q_DECLARE_LOGGING_CATEGORY(lcPlayer)     // melodeck.player
Q_DECLARE_LOGGING_CATEGORY(lcPlaylist)   // melodeck.playlist
Q_DECLARE_LOGGING_CATEGORY(lcPlayLog)    // melodeck.playlog
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)     // melodeck.update
Q_DECLARE_LOGGING_CATEGORY(lcWakeLock)   // melodeck.wakelock
