/*
 * Identifies the camera a client is aimed at, learns its MAC address from a picture request, and
 * tells from failed attempts whether the camera was away. IdentifyTypedCamera identifies first,
 * because LearnMacAddress picks its request by the client's model. SilenceWatch makes one attempt
 * per call and keeps its count between calls, so the caller sets the pace.
 */
#include "flows/Identify.h"

#include "foundation/ErrorText.h"

#include "camera/ModelRules.h"
#include "foundation/GException.h"
#include "foundation/GMemoryStream.h"

KS7000ClientInherit1::Camera IdentifyWithRetries(KS7000Client& client, int attempts,
                                                 FlowClock::Duration pause, FlowClock& clock) {
    for (int attempt = 1;; ++attempt) {
        try {
            client.IdentifyCamera();
            return client.GetCamera();
        } catch (const GIdException&) {
            // Counted from 1, so even a limit of zero makes one attempt; the last failure leaves
            // without a pause.
            if (attempt >= attempts) {
                throw;
            }
        }
        if (pause.count() > 0) {
            clock.Sleep(pause);
        }
    }
}

TypedCamera IdentifyTypedCamera(KS7000Client& client, FlowClock& clock, bool learnMac) {
    TypedCamera camera;
    camera.info = IdentifyWithRetries(client, kTypedIdentifyAttempts, kTypedIdentifyPause, clock);
    if (!learnMac) {
        return camera;
    }
    // The picture's request is sent once: without its attempts, one lost
    // datagram would end the camera's work before it began.
    for (int attempt = 1;; ++attempt) {
        try {
            camera.mac = LearnMacAddress(client);
            return camera;
        } catch (const GIdException&) {
            if (attempt >= kTypedIdentifyAttempts) {
                throw;
            }
        }
        clock.Sleep(kTypedIdentifyPause);
    }
}

KS7000Client::MacAddress LearnMacAddress(KS7000Client& client) {
    // The picture itself is not wanted; the stream lives only for the request.
    GMemoryStream picture;
    // The client holds a pointer to this local stream, so both ways out must clear it before the
    // stream is destroyed.
    client.SetImageStream(&picture);
    try {
        if (IsMultisensor(client.GetModel())) {
            client.RequestImageDefault();
        } else {
            client.SetImageResolution(1);
            client.RequestImage();
        }
    } catch (...) {
        client.SetImageStream(nullptr);
        throw;
    }
    client.SetImageStream(nullptr);
    return client.GetMacAddress();
}

std::string IdentifyFailureText(const GIdException& failure) {
    // A TFTP failure other than a missing answer means a packet came back.
    const bool answered = dynamic_cast<const GIdTFTPException*>(&failure) != nullptr &&
                          !KS7000ClientBase::LostAnswer(failure);
    return std::string(answered ? "camera sent an unexpected answer: "
                                : "camera does not answer: ") +
           NetworkErrorText(failure);
}

bool SilenceWatch::Attempt(KS7000Client& client) {
    const std::uint64_t answeredBefore = client.Pool().AnsweredTransfers();
    const RealClock::time_point start = RealClock::now();
    try {
        client.IdentifyCamera();
    } catch (const GIdException&) {
        // A changed count means some request was answered, which breaks the row although the
        // identification failed.
        if (client.Pool().AnsweredTransfers() != answeredBefore) {
            silent_ = 0;  // partly answered: the camera was there
        } else {
            if (silent_ == 0) {
                first_ = start;
            }
            ++silent_;
            // Measured from the start of the row's first attempt: three of 0.8 s back to back span
            // 2.4 s and suffice, three of 0.5 s do not.
            span_ = RealClock::now() - first_;
        }
        proven_ = false;
        return false;
    }
    // Judged before the count is cleared; a span left from an earlier row cannot pass, since the
    // count starts again at zero.
    proven_ = silent_ >= kSilentAttempts && span_ >= kSilentSpan;
    silent_ = 0;
    return true;
}

std::uint32_t UnansweredCommands(const KS7000Client& client, bool binaryForm) {
    // With 2 binary and 3 text commands unanswered, a binary camera counts 2, another 5.
    return client.UnansweredCommands(true) + (binaryForm ? 0 : client.UnansweredCommands(false));
}
