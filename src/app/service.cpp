// Status, acceleration, settings, rules, sessions, traffic, history and rate limits.
#include "app/app.hpp"
#include "app/methods.hpp"

namespace velk::app {

void RegisterServiceMethods(MethodTable&, App&) {}

}  // namespace velk::app
