#pragma once

#include <cstdint>

#include "camera/KS7000Client.h"

// The camera client with its protected state reachable, for tests that need a
// camera record or image size without running an identification.
class TestClient : public KS7000Client {
public:
    TestClient() : KS7000Client(1) {}

    void SetCameraRecord(const Camera& c) { cameraRecord = c; }
    void SetImageSize(std::int32_t width, std::int32_t height, std::int32_t limit) {
        imageWidth = width;
        imageHeight = height;
        heightLimit = limit;
    }
    void SetBinaryCommands(bool on) { binaryCommands = on; }
    void SetChannelBlockSize(std::uint32_t size) { blockSize = size; }
    void SetMultisensorRegime(std::int32_t regime) { multisensorRegime = regime; }

    std::int32_t SensorWidth() { return GetSensorWidth(); }
    std::int32_t SensorHeight() { return GetSensorHeight(); }
};

// Also answers the sensor size without a camera, for the arithmetic of a
// camera change.
class SensorStubClient : public TestClient {
public:
    std::int32_t sensorWidthReading = 0;
    std::int32_t sensorHeightReading = 0;

protected:
    std::int32_t GetSensorWidth() override { return sensorWidthReading; }
    std::int32_t GetSensorHeight() override { return sensorHeightReading; }
};
