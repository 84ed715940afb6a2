#pragma once

#include <cstdint>
#include <vector>

#include "camera/KS7000Client.h"

// Which of the camera's picture sizes to ask for. The multi-sensor models
// serve only the picture they are set up for, whatever is asked.
enum class PictureSize { Half, Full };

// A camera's current picture as a complete JPEG file.
struct Picture {
    std::vector<std::uint8_t> jpeg;
    std::int32_t width = 0;  // as the picture's frame header declares
    std::int32_t height = 0;
    KS7000Client::MacAddress mac{};
};

// Fetches the current picture of the identified camera the client is aimed
// at, with a request its model and firmware serve: the default picture on the
// multi-sensor models, otherwise the whole image at the size asked for, at the
// quality level whose tables are the unscaled ones when the firmware takes a
// quality per regime. The image request's exceptions pass on as they are;
// EKSException "the camera sent no picture" when the reply held none, and
// "picture trailer cut short" when the trailer lacks fields the client needs.
// The client's quality levels are as before afterwards.
Picture FetchPicture(KS7000Client& client, PictureSize size = PictureSize::Half);
