#pragma once

#include "platform/processlauncher.h"

/// Windows launcher: CreateProcessW with a command line quoted for CommandLineToArgvW, no
/// shell. It starts only programs whose Authenticode signature verifies, and keeps the file
/// locked from that check until the process runs, so a file swapped after the caller's own
/// verification is not started either. A non-empty `publisher` must be the signer's name
/// (the signing certificate's simple display name); empty accepts any trusted publisher.
std::unique_ptr<ProcessLauncher> createWindowsProcessLauncher(const QString &publisher);
