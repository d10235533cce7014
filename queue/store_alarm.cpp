#include "queue/store_alarm.h"

namespace kivo {

void StoreAlarm::refused(const std::string& reason) {
    ++refusals_;
    if (refusing_) return;
    refusing_ = true;
    say_("the store can not be written: " + reason);
}

void StoreAlarm::taken() {
    if (!refusing_) return;
    refusing_ = false;
    say_("the store takes writes again");
}

}  // namespace kivo
