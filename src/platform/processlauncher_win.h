#pragma once

#include "platform/processlauncher.h"

/// Windows launcher: CreateProcessW with a command line quoted for CommandLineToArgvW, no
/// shell. It starts only programs whose Authenticode signature verifies, and keeps the file
/// locked from that check until the process runs, so a file swapped after the caller's own
/// verification is not started either.
std::unique_ptr<ProcessLauncher> createWindowsProcessLauncher();
