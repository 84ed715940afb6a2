#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "camera/KS7000Calculate.h"

// The camera client the program owns: the most derived class of the chain.
// It watches every transfer of the command channel: fresh time-outs and no
// stale datagrams at the start, a shorter time-out once a transfer is long,
// and the last short packet for the image trailer.
class KS7000Client : public KS7000Calculate {
public:
    // Block number and data length of the last data packet shorter than the
    // block size; (0, 0) when none was seen.
    struct Packet {
        std::uint32_t block = 0;
        std::uint32_t length = 0;

        bool operator==(const Packet&) const = default;
    };

    // Most datagrams dropped from a socket before a transfer.
    static constexpr int kMaxStaleDatagrams = 64;

    explicit KS7000Client(std::uint32_t tag);
    ~KS7000Client() override;

    void OnStart(bool isPut) override;
    void OnProgress(bool isPut, unsigned block, unsigned bytes) override;
    void OnFinish(bool isPut) override;

    // Receive time-out of a transfer's first blocks; later blocks get this
    // divided by the retry count.
    void SetTransferTimeout(std::uint32_t milliseconds) { transferTimeout = milliseconds; }
    std::uint32_t TransferTimeout() const { return transferTimeout; }
    const Packet& LastPacket() const { return *packet; }

    // ---- identification (KS7000Identify.cpp) ----
    // Finds the command form, block size, model, firmware and capability words
    // of the camera and primes the cached settings. The network exceptions of
    // the channel leave it when the camera answers in neither form.
    Camera IdentifyCamera();
    // Identification again, then the register touches that restart the
    // camera's picture pipeline; an image trailer asks for it.
    virtual void Reidentify();

    // ---- parameters (KS7000Parameters.cpp, KS7000Windows.cpp) ----
    using Setter = std::function<void(std::int32_t)>;
    using Getter = std::function<std::int32_t()>;
    using MotionMatrix = std::array<std::uint8_t, 8>;

    // Generic access through the tables. EKSParameterUnknown for a value
    // outside the enumeration, EKSNotSupported for the two parameters that
    // can only be read and for cpMD_MATRIX, which travels as 8 bytes.
    void SetParameter(CAMERA_PARAMETER parameter, std::int32_t value);
    std::int32_t GetParameter(CAMERA_PARAMETER parameter);
    bool HasSetter(CAMERA_PARAMETER parameter) const { return setters.count(parameter) != 0; }
    bool HasGetter(CAMERA_PARAMETER parameter) const { return getters.count(parameter) != 0; }

    // cpMD_MATRIX: the setter reverses the bit order of every byte, also in
    // the caller's buffer; the getter returns the registers' bytes unreversed.
    void SetMotionMatrix(std::uint8_t (&bytes)[8]);
    const MotionMatrix& GetMotionMatrix();

    // SensorBit(s): the mask of sensor s (0 to 3) in the per-sensor bit registers.
    static std::uint32_t SensorBit(std::int32_t sensor);

    // ---- image requests (KS7000Image.cpp) ----
    using MacAddress = std::array<std::uint8_t, 6>;

    // The stream that receives the next picture; not owned.
    void SetImageStream(GStream* stream) { imageStream = stream; }
    void SetImageResolution(std::uint8_t regime) {
        imageRegime = static_cast<IMAGE_RESOLUTION>(regime);
    }
    // A picture of the current regime with the client's window and quality.
    void RequestImage();
    // The picture the camera is set up for (its own window and quality).
    void RequestImageDefault();
    // MAC address from the last picture's trailer; zero when it was not read.
    MacAddress GetMacAddress() const { return macAddress; }
    const GString& RequestText() const { return requestText; }
    // Size and level of the header the client put in front of the last
    // picture; empty when the last request left no picture in the stream.
    const std::optional<Quality::HeaderInfo>& PictureHeader() const { return pictureHeader; }
    // Bytes of the trailer that hold every field this camera reports: up to
    // the end of the MAC address, and of the picture window where the model
    // reports one; 0 when the firmware sends no trailer.
    static std::uint32_t TrailerBytesNeeded(const Camera& camera);

    // Offset at which the camera's data begins in the image stream; the
    // header, two bytes longer, is written over it last.
    static constexpr std::uint32_t kHeaderReserve = Quality::kHeaderSize - 2;

protected:
    // cpSENSOR_WIDTH and cpSENSOR_HEIGHT as the camera reports them.
    std::int32_t GetSensorWidth() override;
    std::int32_t GetSensorHeight() override;
    std::int32_t GetSensorLeft();
    std::int32_t GetSensorTop();

    std::uint32_t transferTimeout;
    std::unique_ptr<Packet> packet;

private:
    void BuildParameterTables();
    void BuildWindowTables();

    // Register helpers of the parameters.
    bool Multisensor() const;
    void SetBits(std::uint8_t reg, std::uint32_t mask, bool on);

    // Parameters with their own algorithm.
    void SetLighting(std::int32_t frequency);
    std::int32_t GetLighting();
    void SetLowLight(std::int32_t mode);
    std::int32_t GetLowLight();
    void SetRoll(std::int32_t angle);
    std::int32_t GetRoll();
    void SetReg85Step(std::int32_t step);
    std::int32_t GetReg85Step();
    void SetReg79Time(std::int32_t time);
    std::int32_t GetReg79Time();
    void SetReg79Step(std::int32_t step);
    std::int32_t GetReg79Step();
    void SetMdDetail(std::int32_t detail);
    std::int32_t GetMdDetail();
    std::int32_t GetMdZoneSize();
    void SetQuality(std::int32_t level);
    std::int32_t GetQuality();
    std::int32_t GetResolution();

    // Windows on the sensor.
    void SetSensorLeft(std::int32_t left);
    void SetSensorTop(std::int32_t top);
    void SetSensorWidth(std::int32_t width);
    void SetSensorHeight(std::int32_t height);
    void WriteSensorLeft(std::int32_t left);
    void WriteSensorTop(std::int32_t top);
    void WriteSensorWidth(std::int32_t width);
    void WriteSensorHeight(std::int32_t height);
    void SetBwLeft(std::int32_t left);
    void SetBwTop(std::int32_t top);
    void SetBwWidth(std::int32_t width);
    void SetBwHeight(std::int32_t height);
    std::int32_t GetBw(std::uint8_t reg);
    void SetWindowLeft(std::int32_t left);
    void SetWindowTop(std::int32_t top);
    void SetWindowWidth(std::int32_t width);
    void SetWindowHeight(std::int32_t height);
    std::int32_t GetWindowLeft();
    std::int32_t GetWindowTop();
    std::int32_t GetWindowWidth();
    std::int32_t GetWindowHeight();

    // Image request steps.
    GString BuildImageRequest(std::int32_t& outWidth, std::int32_t& outHeight, Rect& rect);
    void PrepareImageStream();
    void ReceiveImage(const GString& request, bool headerChosen);

    std::map<CAMERA_PARAMETER, Setter> setters;
    std::map<CAMERA_PARAMETER, Getter> getters;
    MotionMatrix motionMatrix{};

    GStream* imageStream = nullptr;
    std::optional<Quality::HeaderInfo> pictureHeader;
    MacAddress macAddress{};
    GString requestText;
};
