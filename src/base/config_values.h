#pragma once

// The typed items of the configuration store: one per key, with a current value, the built-in
// default, the flag that lets the configuration file set it and the text forms the file uses.
// Callers hold the store's recursive lock around every access (see configuration.h).

#include <cstddef>
#include <string>
#include <vector>

namespace telvo {

// True when `text` holds a byte the configuration file cannot carry inside a value: a line
// break, NUL or any other C0 control character, or DEL. The horizontal tab is the one
// exception: it cannot end a line and is written back as it was read.
bool holdsControlCharacter(const std::string& text);

class ConfigItem {
public:
    explicit ConfigItem(bool fromFileFlag) : fromFile(fromFileFlag), comment(nullptr) {}
    virtual ~ConfigItem() = default;
    ConfigItem(const ConfigItem&) = delete;
    ConfigItem& operator=(const ConfigItem&) = delete;

    // 0: the text is invalid; 1: same value, nothing changes; 2: the value changed and `text`
    // now holds the previous value, so that the caller can report both.
    virtual int updateWithString(std::string& text) = 0;
    virtual bool setFromString(const std::string& text) = 0;
    virtual std::string toString(bool getDefault) const = 0;
    virtual bool isDefault() const = 0;
    // The text the configuration file keeps for the value.
    virtual std::string asSaveString(bool getDefault) const { return toString(getDefault); }

    bool fromFile;
    const char* comment;  // not owned; lines written after the item's line in the file

protected:
    // Stops the process when a key that the file may set is read before the file was read:
    // a start-up ordering bug, never something outside input can cause.
    void checkRead() const;
};

template <class T, class A>
class ConfigValue : public ConfigItem {
public:
    typedef T value_type;

    ConfigValue(const T& defaultValue, bool fromFileFlag)
        : ConfigItem(fromFileFlag), value_(defaultValue), default_(defaultValue) {}

    int updateWithString(std::string& text) override {
        T parsed = value_;
        if (!fromString(text, parsed)) {
            return 0;
        }
        if (parsed == value_) {
            return 1;
        }
        text = toString(false);
        setValue(parsed);
        return 2;
    }

    bool setFromString(const std::string& text) override {
        T parsed = value_;
        if (!fromString(text, parsed)) {
            return false;
        }
        setValue(parsed);
        return true;
    }

    bool isDefault() const override { return value_ == default_; }

    virtual void setValue(A value) { value_ = value; }
    virtual bool fromString(const std::string& text, T& out) const = 0;

    const T& getValue(bool getDefault) const {
        if (getDefault) {
            return default_;
        }
        checkRead();
        return value_;
    }

protected:
    T value_;
    T default_;
};

class ConfigBool : public ConfigValue<bool, bool> {
public:
    using ConfigValue::ConfigValue;
    std::string toString(bool getDefault) const override;
    bool fromString(const std::string& text, bool& out) const override;
};

class ConfigByte : public ConfigValue<unsigned char, unsigned char> {
public:
    using ConfigValue::ConfigValue;
    std::string toString(bool getDefault) const override;
    bool fromString(const std::string& text, unsigned char& out) const override;
};

class ConfigWord : public ConfigValue<unsigned short, unsigned short> {
public:
    using ConfigValue::ConfigValue;
    std::string toString(bool getDefault) const override;
    bool fromString(const std::string& text, unsigned short& out) const override;
};

class ConfigSize : public ConfigValue<std::size_t, std::size_t> {
public:
    using ConfigValue::ConfigValue;
    std::string toString(bool getDefault) const override;
    bool fromString(const std::string& text, std::size_t& out) const override;
};

class ConfigInt : public ConfigValue<int, int> {
public:
    using ConfigValue::ConfigValue;
    std::string toString(bool getDefault) const override;
    bool fromString(const std::string& text, int& out) const override;
};

// Text items refuse control characters (holdsControlCharacter): a value is written into the
// configuration file on a line of its own, and a line break inside it would add lines of
// the writer's choosing to that file.
class ConfigString : public ConfigValue<std::string, const std::string&> {
public:
    ConfigString(const char* defaultValue, bool fromFileFlag) : ConfigValue(defaultValue, fromFileFlag) {}
    std::string toString(bool getDefault) const override;
    bool fromString(const std::string& text, std::string& out) const override;
};

// The path part of a web-portal URL; reading it composes scheme, portal host and path.
class ConfigUrlStr : public ConfigValue<std::string, std::string> {
public:
    ConfigUrlStr(const char* defaultPath, bool useDownloadHost, bool fromFileFlag)
        : ConfigValue(defaultPath, fromFileFlag), useDownloadHost_(useDownloadHost) {}
    std::string toString(bool getDefault) const override;
    std::string asSaveString(bool getDefault) const override;
    bool fromString(const std::string& text, std::string& out) const override;
    virtual std::string getValue(bool getDefault) const;

private:
    bool useDownloadHost_;
};

// A list of port numbers. Any blank or punctuation separates them; a sign makes the text
// invalid, and so does a number above 65535.
class ConfigListInt : public ConfigValue<std::vector<int>, std::vector<int>> {
public:
    ConfigListInt(const std::string& defaultText, bool fromFileFlag);
    std::string toString(bool getDefault) const override;
    bool fromString(const std::string& text, std::vector<int>& out) const override;
};

}  // namespace telvo
