// The discovery's platform on macOS: NSWorkspace and NSUserDefaults with
// key-value observation. Compiled with ARC.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include "platform.hpp"

#include <mutex>

// What a delivery needs, apart from the observer object: a delivery in
// progress holds its own reference, so the handler outlives an observer
// that is released meanwhile on another thread.
struct VornKeyValueHandler {
  std::recursive_mutex mutex;  // held for a delivery; the initial one runs inside addObserver
  bool active = true;
  std::function<void()> handler;
};

// Calls a C++ handler for every change of one key path, the first time at
// once (the "initial" option alone; no old or new values are used).
@interface VornKeyValueObserver : NSObject
- (instancetype)initWithObject:(NSObject*)object keyPath:(NSString*)keyPath handler:(std::function<void()>)handler;
- (void)invalidate;
@end

@implementation VornKeyValueObserver {
  NSObject* _object;
  NSString* _keyPath;
  std::shared_ptr<VornKeyValueHandler> _shared;
  BOOL _registered;
}

- (instancetype)initWithObject:(NSObject*)object keyPath:(NSString*)keyPath handler:(std::function<void()>)handler {
  if ((self = [super init])) {
    _object = object;
    _keyPath = [keyPath copy];
    _shared = std::make_shared<VornKeyValueHandler>();
    _shared->handler = std::move(handler);
    _registered = YES;
    [object addObserver:self forKeyPath:_keyPath options:NSKeyValueObservingOptionInitial context:nullptr];
  }
  return self;
}

- (void)observeValueForKeyPath:(NSString*)keyPath
                      ofObject:(id)object
                        change:(NSDictionary<NSKeyValueChangeKey, id>*)change
                       context:(void*)context {
  std::shared_ptr<VornKeyValueHandler> shared = _shared;
  std::lock_guard lock(shared->mutex);
  if (shared->active) shared->handler();
}

// Waits for a delivery in progress; no delivery calls the handler after it.
- (void)invalidate {
  std::shared_ptr<VornKeyValueHandler> shared = _shared;
  std::lock_guard lock(shared->mutex);
  shared->active = false;
  if (!_registered) return;
  _registered = NO;
  [_object removeObserver:self forKeyPath:_keyPath context:nullptr];
}

- (void)dealloc {
  [self invalidate];
}
@end

namespace server_discovery_macos {

namespace {

// Made and ended on the JavaScript thread, which drains no autorelease
// pool of its own: each Apple call there runs inside one.
class AppleObservation : public Observation {
 public:
  AppleObservation(NSObject* object, NSString* keyPath, std::function<void()> handler) {
    @autoreleasepool {
      observer_ = [[VornKeyValueObserver alloc] initWithObject:object keyPath:keyPath handler:std::move(handler)];
    }
  }
  ~AppleObservation() override {
    @autoreleasepool {
      [observer_ invalidate];
      observer_ = nil;
    }
  }

 private:
  VornKeyValueObserver* observer_;
};

// A string as UTF-8; none when it has no UTF-8 form (UTF8String gives NULL).
std::optional<std::string> utf8_of(NSString* text) {
  const char* utf8 = text.UTF8String;
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8);
}

class AppleWorkspace : public Workspace {
 public:
  std::vector<RunningApplication> running_applications() override {
    std::vector<RunningApplication> list;
    @autoreleasepool {
      for (NSRunningApplication* app in [[NSWorkspace sharedWorkspace] runningApplications]) {
        // An identifier without a UTF-8 form counts as none.
        NSString* bundle_id = app.bundleIdentifier;
        list.push_back({bundle_id ? utf8_of(bundle_id) : std::nullopt});
      }
    }
    return list;
  }
  std::unique_ptr<Observation> observe_running_applications(std::function<void()> handler) override {
    @autoreleasepool {
      return std::make_unique<AppleObservation>([NSWorkspace sharedWorkspace], @"runningApplications",
                                                std::move(handler));
    }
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
  // Text without a UTF-8 form is no number either, whatever it holds.
  if ([value isKindOfClass:[NSString class]]) {
    if (auto text = utf8_of((NSString*)value)) return *text;
  }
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
    @autoreleasepool {
      return std::make_unique<AppleObservation>(defaults_, @(key.c_str()), std::move(handler));
    }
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
  @autoreleasepool {
    NSUserDefaults* defaults = [[NSUserDefaults alloc] initWithSuiteName:@(suite.c_str())];
    if (!defaults) return nullptr;
    return std::make_shared<AppleDefaults>(defaults);
  }
}

std::shared_ptr<UserDefaults> standard_user_defaults() {
  @autoreleasepool {
    return std::make_shared<AppleDefaults>([NSUserDefaults standardUserDefaults]);
  }
}

}  // namespace server_discovery_macos
