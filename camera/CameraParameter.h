#pragma once

#include <cstdint>

// Camera settings addressed by number; the capability tables, the parameter
// tables and the image requests all key on these values.
enum CAMERA_PARAMETER : std::int32_t {
    cpBRIGHTNESS = 0,
    cpAUTO_EXPOSITION = 1,
    cpSATURATION = 2,
    cpSHARPNESS = 3,
    cpBLUE = 4,
    cpRED = 5,
    cpSPEED = 6,
    cpLIGHTING = 7,
    cpLOW_LIGHT = 8,
    cpQUALITY_FULL = 9,
    cpQUALITY_HALF = 10,
    cpQUALITY_ZOOM = 11,
    cpDOUBLESCAN = 12,
    cpROLL = 13,
    cpREG81_SWITCH = 14,
    cpREG84_LEVEL = 15,
    cpREG83_LEVEL = 16,
    cpREG96_STEP = 17,
    cpREG97_STEP = 18,
    cpREG99_TIME = 19,
    cpREG101_TIME = 20,
    cpREG80_MODE = 21,
    cpREG85_STEP = 22,
    cpREG96_GAIN = 23,
    cpEXPOSURE_MODE = 24,
    cpEXPOSURE_WINDOW_LEFT = 25,
    cpEXPOSURE_WINDOW_TOP = 26,
    cpEXPOSURE_WINDOW_WIDTH = 27,
    cpEXPOSURE_WINDOW_HEIGHT = 28,
    cpSENSOR_LEFT = 29,
    cpSENSOR_TOP = 30,
    cpSENSOR_WIDTH = 31,
    cpSENSOR_HEIGHT = 32,
    cpBW_LEFT = 33,
    cpBW_TOP = 34,
    cpBW_WIDTH = 35,
    cpBW_HEIGHT = 36,
    cpWINDOW_LEFT = 37,
    cpWINDOW_TOP = 38,
    cpWINDOW_WIDTH = 39,
    cpWINDOW_HEIGHT = 40,
    cpQUALITY = 41,
    cpRESOLUTION = 42,
    cpZOOM_PERCENT = 43,
    cpREQUESTED_BLOCK_SIZE = 44,
    cpMD_DEVICE = 45,
    cpMD_OPTION = 46,
    cpMD_LEVEL_THRESH = 47,
    cpMD_COUNT_SENSITIVITY = 48,
    cpMD_ZONE_SIZE = 49,
    cpMD_TOP_SENSITIVITY = 50,
    cpMD_MATRIX = 51,
    cpMD_DETAIL = 52,
    cpCHANNEL = 53,
    cpCHANNEL_REG208 = 54,
    cpCHANNEL_REG209 = 55,
    cpCHANNEL_REG210 = 56,
    cpCHANNEL_REG211 = 57,
    cpCHANNEL_TRAILER_FLAG = 58,
    cpREG240_SWITCH = 59,
    cpWIDTH = 60,
    cpHEIGHT = 61,
    cpLIGHTING_SCALE = 62,
    cpREG79_TIME = 63,
    cpREG79_STEP = 64,
    cpMINI_BIT0 = 65,
    cpMINI_BIT7 = 66,
    cpMINI_BIT1 = 67,
    cpMINI_BIT4 = 68,
    cpMINI_BIT5 = 69,
    cpMINI_BITS45 = 70,
};

inline constexpr std::int32_t kCameraParameterCount = 71;

// Image regimes; 2 is not used by the cameras.
enum IMAGE_RESOLUTION : std::uint8_t {
    imFULL = 0,
    imHALF = 1,
    imZOOM = 3,
};

// Orders version keys from the largest down, so that the entry for the
// largest version not above a camera's is one lower_bound away.
struct CompareInvert {
    bool operator()(std::uint32_t a, std::uint32_t b) const { return a > b; }
};
