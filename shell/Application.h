#pragma once
// The application object: a GtkApplication that passes the launcher's activation token on
// with a second start's activation, and keeps the token that came with the activation the
// running copy is handling, so its window can take the focus with it.

#include <gtk/gtk.h>

#include <string>

namespace morvane {

GtkApplication* newApplication(const char* id, GApplicationFlags flags);

// The token that came with the activation being handled, "" when there was none. Taken once.
std::string takeActivationToken(GtkApplication* app);

}  // namespace morvane
