// The discovery's platform on macOS: NSWorkspace and NSUserDefaults with
// key-value observation. Compiled with ARC.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include "platform.hpp"

// Calls a C++ handler for every change of one key path, the first time at
// once (the "initial" option alone; no old or new values are used).
@interface VornKeyValueObserver : NSObject
- (instancetype)initWithObject:(NSObject*)object keyPath:(NSString*)keyPath handler:(std::function<void()>)handler;
- (void)invalidate;
@end

@implementation VornKeyValueObserver {
  NSObject* _object;
  NSString* _keyPath;
  std::function<void()> _handler;
  BOOL _active;
}

- (instancetype)initWithObject:(NSObject*)object keyPath:(NSString*)keyPath handler:(std::function<void()>)handler {
  if ((self = [super init])) {
    _object = object;
    _keyPath = [keyPath copy];
    _handler = std::move(handler);
    _active = YES;
    [object addObserver:self forKeyPath:_keyPath options:NSKeyValueObservingOptionInitial context:nullptr];
  }
  return self;
}

- (void)observeValueForKeyPath:(NSString*)keyPath
                      ofObject:(id)object
                        change:(NSDictionary<NSKeyValueChangeKey, id>*)change
                       context:(void*)context {
  _handler();
}

- (void)invalidate {
  if (!_active) return;
  _active = NO;
  [_object removeObserver:self forKeyPath:_keyPath context:nullptr];
}

- (void)dealloc {
  [self invalidate];
}
@end

namespace server_discovery_macos {

namespace {

class AppleObservation : public Observation {
 public:
  AppleObservation(NSObject* object, NSString* keyPath, std::function<void()> handler)
      : observer_([[VornKeyValueObserver alloc] initWithObject:object keyPath:keyPath handler:std::move(handler)]) {}
  ~AppleObservation() override { [observer_ invalidate]; }

 private:
  VornKeyValueObserver* observer_;
};

class AppleWorkspace : public Workspace {
 public:
  std::vector<RunningApplication> running_applications() override {
    std::vector<RunningApplication> list;
    @autoreleasepool {
      for (NSRunningApplication* app in [[NSWorkspace sharedWorkspace] runningApplications]) {
        NSString* bundle_id = app.bundleIdentifier;
        list.push_back({bundle_id ? std::optional<std::string>(bundle_id.UTF8String) : std::nullopt});
      }
    }
    return list;
  }
  std::unique_ptr<Observation> observe_running_applications(std::function<void()> handler) override {
    return std::make_unique<AppleObservation>([NSWorkspace sharedWorkspace], @"runningApplications",
                                              std::move(handler));
  }
};

DefaultsObject object_of(id value) {
  if ([value isKindOfClass:[NSNumber class]]) {
    NSNumber* number = value;
    const char* type = number.objCType;
    if (type[0] == 'f' || type[0] == 'd') return DefaultsNumber{number.doubleValue};
    if (type[0] == 'Q' || type[0] == 'L' || type[0] == 'I' || type[0] == 'S' || type[0] == 'C') {
      return DefaultsNumber{static_cast<std::uint64_t>(number.unsignedLongLongValue)};
    }
    return DefaultsNumber{static_cast<std::int64_t>(number.longLongValue)};
  }
  if ([value isKindOfClass:[NSString class]]) return std::string([(NSString*)value UTF8String]);
  return DefaultsOther{};
}

class AppleDefaults : public UserDefaults {
 public:
  explicit AppleDefaults(NSUserDefaults* defaults) : defaults_(defaults) {}
  std::optional<DefaultsObject> value_for_key(const std::string& key) override {
    @autoreleasepool {
      id value = [defaults_ valueForKey:@(key.c_str())];
      if (!value) return std::nullopt;
      return object_of(value);
    }
  }
  std::unique_ptr<Observation> observe_key(const std::string& key, std::function<void()> handler) override {
    return std::make_unique<AppleObservation>(defaults_, @(key.c_str()), std::move(handler));
  }

 private:
  NSUserDefaults* defaults_;
};

}  // namespace

std::shared_ptr<Workspace> shared_workspace() {
  static const auto workspace = std::make_shared<AppleWorkspace>();
  return workspace;
}

std::shared_ptr<UserDefaults> user_defaults_for_suite(const std::string& suite) {
  NSUserDefaults* defaults = [[NSUserDefaults alloc] initWithSuiteName:@(suite.c_str())];
  if (!defaults) return nullptr;
  return std::make_shared<AppleDefaults>(defaults);
}

std::shared_ptr<UserDefaults> standard_user_defaults() {
  return std::make_shared<AppleDefaults>([NSUserDefaults standardUserDefaults]);
}

}  // namespace server_discovery_macos
