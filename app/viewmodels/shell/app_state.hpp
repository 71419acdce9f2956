#pragma once
// The screens of the main window and their triggers, and the webhook and finalisation phase of a Quick Transfer.
#include <cstdint>
#include <string_view>

namespace brevantix {

enum class AppState : std::int32_t {
    Eula = 0,
    Lobby = 1,
    InRoom_Idle = 2,
    InRoom_Gathering = 3,
    InRoom_Negotiating = 4,
    InRoom_Transferring = 5,
    InRoom_Paused = 6,
    WaitingForConnection = 7,
    Reconnecting = 8,
    Account = 9,
    TwoFactorVerification = 10,
    Settings = 11,
    About = 12,
    Hub = 13,
};
inline constexpr int kAppStateCount = 14;
std::string_view EnumName(AppState value);

enum class AppTrigger : std::int32_t {
    ShowEula = 0,
    AcceptEula = 1,
    EnterRoom = 2,
    StartGathering = 3,
    StartNegotiation = 4,
    AcceptOffer = 5,
    StartTransfer = 6,
    Pause = 7,
    Resume = 8,
    FinishTransfer = 9,
    Cancel = 10,
    Disconnect = 11,
    OpenAccount = 12,
    CloseAccount = 13,
    Open2fa = 14,
    Close2fa = 15,
    OpenSettings = 16,
    CloseSettings = 17,
    OpenAbout = 18,
    CloseAbout = 19,
    OpenHub = 20,
    CloseHub = 21,
    Wait = 22,
    Reconnect = 23,
};
inline constexpr int kAppTriggerCount = 24;
std::string_view EnumName(AppTrigger value);

enum class TransferPhase : std::int32_t { None = 0, PreChecking = 1, Finalizing = 2, PostProcessing = 3 };
std::string_view EnumName(TransferPhase value);

enum class TransferPhaseTrigger : std::int32_t {
    PreCheckBegin = 0,
    PreCheckEnd = 1,
    TransferDataComplete = 2,
    TransferSettled = 3,
    PostBegin = 4,
    PostEnd = 5,
};
std::string_view EnumName(TransferPhaseTrigger value);

// The five states of a live room.
constexpr bool IsInRoomState(AppState state) {
    return state >= AppState::InRoom_Idle && state <= AppState::InRoom_Paused;
}

// A room is open or being connected: the computer stays awake.
constexpr bool IsSleepPreventedState(AppState state) {
    return state >= AppState::InRoom_Idle && state <= AppState::Reconnecting;
}

}  // namespace brevantix
