// Modal error boxes (error icon, one OK button, the standard error title).
// The box itself is drawn by a replaceable backend: the default, headless
// backend writes the text to stderr as one newline-terminated line.
#pragma once

#include <functional>
#include <string>

namespace plix {

using TErrorBoxBackend = std::function<void(const std::string& text)>;

// Installs the backend that shows error boxes; an empty one restores the default.
// May be called from any thread.
void SetErrorBoxBackend(TErrorBoxBackend backend);

// Shows an error box with text and returns when it has been closed.
void DisplayErrorBox(const std::string& text);

}  // namespace plix
