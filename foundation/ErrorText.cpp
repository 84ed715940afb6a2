#include "foundation/ErrorText.h"

#include "foundation/Exception.h"

std::string ErrorText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const Exception& e) {
        return e.message();
    } catch (...) {
        return "unknown error";
    }
}
