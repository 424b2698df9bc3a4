#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <QoBaseCore10/JSONNode.h>
#include <QoBaseCore10/OptionEvents.h>
#include <ldclientapi/ldapi.h>

#include <QoLDCSDKWrapper10/LDCSDKWrapperExport.h>

namespace Qo {

// The host's way to the process's one flag client. Every object reaches the same client: the
// client and its configuration live outside the objects, so apart from the need-reset flag and the
// option-event subscription nothing depends on which object is called.
//
// Each construction starts the client anew (see init), for its own user: a second object made for
// another user replaces the running client (which is not closed, and nothing reaches it any more),
// and the first object's reads then return the second user's values. To change the user of the
// running client, use resetNewUserContext instead.
//
// Threads: construction, init and close must not overlap any other use of the client. Everything
// else may run on any thread.
class QO_LDCSDKWRAPPER_API LDCSDKWrapper : public OptionEventSite {
public:
    // Starts the client (see init) and subscribes to option events, whether or not the start
    // succeeded. How it went shows through isLDClientReady, isInitialized and the host log.
    LDCSDKWrapper(const std::string& userKey, const std::string& userAttributes, bool offline);
    // Ends the subscription only: the client keeps running until close.
    ~LDCSDKWrapper() override;

    LDCSDKWrapper(const LDCSDKWrapper&) = delete;
    LDCSDKWrapper& operator=(const LDCSDKWrapper&) = delete;

    // Starts a client for the environment named by the host option applicationType, for the user
    // with this key (the environment's anonymous user when empty) described by the attribute
    // document. False when no client key could be had, or memory ran out before the SDK was
    // asked for anything; the client and configuration already running are then left as they
    // were. True once the SDK was asked to start, whether or not it produced a client.
    // With `offline` the client starts offline (see setOffline): it does not connect, and reads
    // give their defaults, until setOnline.
    bool init(const std::string& userKey, const std::string& userAttributes, bool offline);

    // Closes the client; both handles are empty afterwards. Nothing happens without a client.
    //
    // How long it takes is the SDK's: close returns once the SDK has stopped the client's own
    // thread. That thread may be held in a relay pause, which slows down a client that keeps
    // failing to reach the service and lasts up to an hour; the pause does not end early for
    // close. The SDK waits for such a thread up to its join limit (five seconds with the SDK this
    // library is tested against) and then leaves it to finish its pause on its own. A host that
    // closes on its UI thread or on its way out should allow for that wait.
    void close();

    // True while there is a client: from a start that got one from the SDK until close. It says
    // nothing of the client's connection; without a client every read returns false.
    bool isLDClientReady() const;
    // True once the client has had its flag values from the service. False without a client,
    // while it is still connecting, and for a client started offline that was never online.
    bool isInitialized();
    // True while the client is offline: started offline, or after setOffline until setOnline.
    // False without a client.
    bool isOffline() const;
    // Takes the client offline: it drops its connection, and reads go on serving the values it
    // had. Changes made at the service meanwhile arrive after setOnline, and its listeners hear of
    // them then. Nothing happens without a client.
    void setOffline();
    // Brings the client back online: it connects again and catches up with what changed while it
    // was offline. Nothing happens without a client.
    void setOnline();
    // Waits for the client's initialization, up to `milliseconds` but never less than MIN_WAIT_MS,
    // and tells whether it is initialized. The wait ends as soon as that is known: at once, with
    // true, for a client that is already initialized. False at once without a client, and for a
    // client started offline that was never online: it has nothing to wait for until setOnline.
    bool waitForInitialization(std::uint32_t milliseconds);

    // The need-reset flag: this object's own note that its user context is to be switched. False
    // for a new object; the library never sets it, and a resetNewUserContext on this object that
    // returns true clears it. Other objects have flags of their own. Both accessors may run on any
    // thread.
    void isNeedResetUser(bool value);
    bool isNeedResetUser() const;

    // Typed reads. Each returns false at once, leaving `value` untouched, when there is no client;
    // otherwise it writes the SDK's answer (the default for a key it cannot serve) and returns
    // true.
    bool getBoolVariation(const std::string& flagKey, bool& value, bool defaultValue);
    bool getIntVariation(const std::string& flagKey, int& value, int defaultValue);
    bool getDoubleVariation(const std::string& flagKey, double& value, double defaultValue);
    // When the SDK hands back no text (or no JSON value, or no serialized text), or the copy cannot
    // be allocated, the read returns false and leaves `value` untouched; whatever the SDK did hand
    // back is still released. A JSON text the host cannot parse is an answer all the same: `value`
    // becomes a node that is not valid, and the read returns true.
    bool getStringVariation(const std::string& flagKey, std::string& value,
                            const std::string& defaultValue);
    bool getJSONVariation(const std::string& flagKey, JSONNode& value,
                          const std::string& defaultJSON);
    // The flag's boolean value; false without a client, whatever the default.
    bool isFlagEnabled(const std::string& flagKey, bool defaultValue);
    // Hands the listener to the SDK as it is; true when the SDK accepted it. The SDK calls it on a
    // thread of its own with the flag's key and a status: 0 when the flag's value for the current
    // user changed, 1 when the flag was deleted. Registering the same listener twice gets it two
    // calls for each change. No listener can be removed, and each belongs to the client it was
    // registered with: a client started anew has none until they are registered again.
    bool registerFlagListener(const std::string& flagKey,
                              void (*listener)(const char* flagKey, int status));

    // Switches the client to another user; false, after a bug alert, when there is no client.
    // When the SDK makes no user, the failure is logged, the client keeps its current user (no
    // identify), and the call still clears the need-reset flag and returns true.
    bool resetNewUserContext(const std::string& userKey, const std::string& userAttributes);

    // Gives the configuration the host's proxy for the flag service, when it changed since the
    // last time. False only when there is no configuration.
    bool updateLDConfigProxyURI();

    // Names of user attributes: keys of the attribute document...
    static std::string USER_EMAIL;
    static std::string COUNTRY;
    static std::string CUSTOM_ATTRIBUTE;
    static std::string IS_PRIVATE_ATTRIBUTE;
    // ...and members of its custom object.
    static std::string ANALYTICS_ID;
    static std::string CUSTOM_COUNTRY;
    static std::string CUSTOM_REGION;
    static std::string EMAIL_DOMAIN;
    static std::string ENTITLEMENT;
    static std::string QUILLET_ENTITLEMENT;
    static std::string QUILLET_BUILD_NUMBER;
    static std::string QUILLET_OS_TYPE;
    static std::string QUILLET_OS_VERSION;
    static std::string QUILLET_VARNEL;
    static std::string QUILLET_INSIDER;
    static std::string HUB_CREATION_TIME;
    static std::string HUB_DATA_VERSION;
    static std::string HUB_EDITION;
    static std::string HUB_ID;
    static std::string HUB_SUBSCRIPTION_STATUS;
    static std::string HUB_SUBSCRIPTION_TYPE;
    static std::string INSTALL_STREAM;
    static std::string LANGUAGE;
    static std::string PRODUCT;
    static std::string QS_OPT_IN_STATUS;
    static std::string USER_CREATION_TIME;
    static std::string USER_HUB_ROLE;

    // Milliseconds: the shortest wait of waitForInitialization, and the longest the SDK is given to
    // start the client.
    static const std::uint32_t MIN_WAIT_MS = 1000;
    static const std::uint32_t MAX_WAIT_MS = 10000;

private:
    // Lets the tests reach the private members; the library never defines it.
    friend struct LDCSDKWrapperTestAccess;

    static void initLDCallback(int status);
    bool setLDUserAttributes(LDUser* user, const std::string& userAttributes);
    bool configLDCertFile();
    void optionValueChanged(OptionEvent* event) override;

    // Atomic because the accessors may run on any thread, and a switch clears it; it takes a bool's
    // place in the object, so the layout hosts were built against stays as it was.
    std::atomic<bool> m_needResetUser;
};

}  // namespace Qo
