/*
 * Translates Mac key codes into Linux input codes. Ordinary keys go through a table built at
 * compile time; Mission Control, whose code lies beyond the table, and the media keys are handled
 * as separate cases. A key without a counterpart gives nullopt, and there is no changing state.
 */
#include "platform/linux/MacKeyCodes.h"

#include <array>

#include <linux/input-event-codes.h>

namespace brevanto {

namespace {

// Index: the Mac's virtual key code; 0: no such key on a PC keyboard.
constexpr std::array<std::uint16_t, 128> kByMacCode = [] {
    // Zero-filled first: codes not assigned below, such as 52 or 127, stay 0, which evdevCode
    // reads as no key. No real key is lost, as evdev reserves 0.
    std::array<std::uint16_t, 128> t{};
    // The KEY_ names are the US labels of positions. Code 0 gives KEY_A, which types q under a
    // French layout.
    t[0] = KEY_A;            t[1] = KEY_S;          t[2] = KEY_D;           t[3] = KEY_F;
    t[4] = KEY_H;            t[5] = KEY_G;          t[6] = KEY_Z;           t[7] = KEY_X;
    t[8] = KEY_C;            t[9] = KEY_V;          t[10] = KEY_102ND;      t[11] = KEY_B;
    t[12] = KEY_Q;           t[13] = KEY_W;         t[14] = KEY_E;          t[15] = KEY_R;
    t[16] = KEY_Y;           t[17] = KEY_T;         t[18] = KEY_1;          t[19] = KEY_2;
    // The digits are not in order: 22 is the 6 and 23 the 5, and further on 25 is the 9 and 26 the
    // 7.
    t[20] = KEY_3;           t[21] = KEY_4;         t[22] = KEY_6;          t[23] = KEY_5;
    t[24] = KEY_EQUAL;       t[25] = KEY_9;         t[26] = KEY_7;          t[27] = KEY_MINUS;
    t[28] = KEY_8;           t[29] = KEY_0;         t[30] = KEY_RIGHTBRACE; t[31] = KEY_O;
    t[32] = KEY_U;           t[33] = KEY_LEFTBRACE; t[34] = KEY_I;          t[35] = KEY_P;
    t[36] = KEY_ENTER;       t[37] = KEY_L;         t[38] = KEY_J;          t[39] = KEY_APOSTROPHE;
    t[40] = KEY_K;           t[41] = KEY_SEMICOLON; t[42] = KEY_BACKSLASH;  t[43] = KEY_COMMA;
    t[44] = KEY_SLASH;       t[45] = KEY_N;         t[46] = KEY_M;          t[47] = KEY_DOT;
    // Code 51 is the Mac's delete key, which erases backwards, hence Backspace; the forward delete
    // is 117.
    t[48] = KEY_TAB;         t[49] = KEY_SPACE;     t[50] = KEY_GRAVE;      t[51] = KEY_BACKSPACE;
    // The Command keys become the Meta keys, the right one (54) before the left (55).
    t[53] = KEY_ESC;         t[54] = KEY_RIGHTMETA; t[55] = KEY_LEFTMETA;   t[56] = KEY_LEFTSHIFT;
    t[57] = KEY_CAPSLOCK;    t[58] = KEY_LEFTALT;   t[59] = KEY_LEFTCTRL;   t[60] = KEY_RIGHTSHIFT;
    t[61] = KEY_RIGHTALT;    t[62] = KEY_RIGHTCTRL; t[64] = KEY_F17;        t[65] = KEY_KPDOT;
    t[67] = KEY_KPASTERISK;  t[69] = KEY_KPPLUS;    t[71] = KEY_NUMLOCK;    t[72] = KEY_VOLUMEUP;
    t[73] = KEY_VOLUMEDOWN;  t[74] = KEY_MUTE;      t[75] = KEY_KPSLASH;    t[76] = KEY_KPENTER;
    t[78] = KEY_KPMINUS;     t[79] = KEY_F18;       t[80] = KEY_F19;        t[81] = KEY_KPEQUAL;
    t[82] = KEY_KP0;         t[83] = KEY_KP1;       t[84] = KEY_KP2;        t[85] = KEY_KP3;
    t[86] = KEY_KP4;         t[87] = KEY_KP5;       t[88] = KEY_KP6;        t[89] = KEY_KP7;
    // F20 sits between keypad 7 and 8, so the keypad digits cannot be filled in by counting up
    // from 82.
    t[90] = KEY_F20;         t[91] = KEY_KP8;       t[92] = KEY_KP9;        t[93] = KEY_YEN;
    t[94] = KEY_RO;          t[95] = KEY_KPCOMMA;   t[96] = KEY_F5;         t[97] = KEY_F6;
    t[98] = KEY_F7;          t[99] = KEY_F3;        t[100] = KEY_F8;        t[101] = KEY_F9;
    t[102] = KEY_MUHENKAN;   t[103] = KEY_F11;      t[104] = KEY_HENKAN;    t[105] = KEY_F13;
    t[106] = KEY_F16;        t[107] = KEY_F14;      t[109] = KEY_F10;       t[110] = KEY_COMPOSE;
    // Code 114 is the Mac's Help key, at the place where a PC keyboard has Insert.
    t[111] = KEY_F12;        t[113] = KEY_F15;      t[114] = KEY_INSERT;    t[115] = KEY_HOME;
    t[116] = KEY_PAGEUP;     t[117] = KEY_DELETE;   t[118] = KEY_F4;        t[119] = KEY_END;
    t[120] = KEY_F2;         t[121] = KEY_PAGEDOWN; t[122] = KEY_F1;        t[123] = KEY_LEFT;
    t[124] = KEY_RIGHT;      t[125] = KEY_DOWN;     t[126] = KEY_UP;
    return t;
}();

// Mission Control has no PC key of its own; the overview key stands in.
constexpr std::uint16_t kMissionControl = 160;

}  // namespace

std::optional<std::uint16_t> evdevCode(std::uint16_t macCode) {
    // Tested first because 160 is past the table's 128 entries and would otherwise give none.
    if (macCode == kMissionControl) return KEY_SCALE;
    // The range is tested before the entry is read. The entry is compared with 0, not macCode,
    // since code 0 is a real key.
    if (macCode >= kByMacCode.size() || kByMacCode[macCode] == 0) return std::nullopt;
    return kByMacCode[macCode];
}

std::optional<std::uint16_t> evdevMediaCode(int keyType) {
    // These types are numbered apart from the key codes: 16 is play/pause here but the Y key in
    // the table.
    switch (keyType) {
        case 16:
            return KEY_PLAYPAUSE;
        case 17:
            return KEY_NEXTSONG;
        case 18:
            return KEY_PREVIOUSSONG;
        default:
            return std::nullopt;
    }
}

}  // namespace brevanto
