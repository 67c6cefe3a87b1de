#pragma once

/// Keeps the views' QML module ("Melodeck") in the program. Its types register themselves from
/// an object of this static library that nothing else names; call this before loading a view.
void keepViewModuleLinked();
