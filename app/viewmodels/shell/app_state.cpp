/*
 * Gives the names of four enums by using an enumerator's number as an index into a constant table.
 * The overloads share one bounds-checked lookup and differ just in their tables. This works
 * because the enumerators count up from 0 without gaps and the names stand in the same order, so a
 * new enumerator needs its name at the matching position. The returned views point at string
 * literals and stay valid for the whole run.
 */
#include "app/viewmodels/shell/app_state.hpp"

#include <array>

namespace brevantix {

namespace {
template <std::size_t N, class E>
std::string_view NameAt(const std::array<std::string_view, N>& names, E value) {
    // A negative number becomes a huge unsigned one here, so the single comparison below rejects
    // both ends of the range. A TransferPhase of 4 or of -1 gives an empty view.
    const auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : std::string_view{};
}
}  // namespace

std::string_view EnumName(AppState value) {
    // Too many names for the count fail to compile, but too few leave empty views at the end, so
    // the count and the list have to change together.
    static constexpr std::array<std::string_view, kAppStateCount> kNames{
        "Eula",         "Lobby",        "InRoom_Idle",           "InRoom_Gathering", "InRoom_Negotiating",
        "InRoom_Transferring", "InRoom_Paused", "WaitingForConnection", "Reconnecting", "Account",
        "TwoFactorVerification", "Settings", "About", "Hub"};
    return NameAt(kNames, value);
}

std::string_view EnumName(AppTrigger value) {
    static constexpr std::array<std::string_view, kAppTriggerCount> kNames{
        "ShowEula",      "AcceptEula",    "EnterRoom",   "StartGathering", "StartNegotiation", "AcceptOffer",
        "StartTransfer", "Pause",         "Resume",      "FinishTransfer", "Cancel",           "Disconnect",
        "OpenAccount",   "CloseAccount",  "Open2fa",     "Close2fa",       "OpenSettings",     "CloseSettings",
        "OpenAbout",     "CloseAbout",    "OpenHub",     "CloseHub",       "Wait",             "Reconnect"};
    return NameAt(kNames, value);
}

std::string_view EnumName(TransferPhase value) {
    static constexpr std::array<std::string_view, 4> kNames{"None", "PreChecking", "Finalizing", "PostProcessing"};
    return NameAt(kNames, value);
}

std::string_view EnumName(TransferPhaseTrigger value) {
    static constexpr std::array<std::string_view, 6> kNames{"PreCheckBegin",    "PreCheckEnd", "TransferDataComplete",
                                                            "TransferSettled", "PostBegin",   "PostEnd"};
    return NameAt(kNames, value);
}

}  // namespace brevantix
