// Country lookup for the lines' exit addresses.
#include "app/app.hpp"

namespace velk::app {

void App::startCountryLookup() {}

}  // namespace velk::app
