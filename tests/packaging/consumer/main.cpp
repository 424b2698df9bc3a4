// Links everything a host needs of the class and prints values that only the installed library
// can supply. It never starts a client: the constructor is referenced, not run.
#include <QoLDCSDKWrapper10/LDCSDKWrapper.h>

#include <iostream>
#include <typeinfo>

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--start") {
        Qo::LDCSDKWrapper wrapper("", "[]", true);
        bool value = false;
        wrapper.getBoolVariation("flag", value, false);
        wrapper.close();
    }
    std::cout << "MIN_WAIT_MS=" << Qo::LDCSDKWrapper::MIN_WAIT_MS << "\n"
              << "MAX_WAIT_MS=" << Qo::LDCSDKWrapper::MAX_WAIT_MS << "\n"
              << "USER_EMAIL=" << Qo::LDCSDKWrapper::USER_EMAIL << "\n"
              << "CUSTOM_ATTRIBUTE=" << Qo::LDCSDKWrapper::CUSTOM_ATTRIBUTE << "\n"
              << "type=" << typeid(Qo::LDCSDKWrapper).name() << "\n";
    return 0;
}
