// macOS: the first multicast DNS use of a program shows the system's
// local-network prompt. Publishing and browsing a Bonjour service provokes it;
// seeing any service type on the network proves that access is granted.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include "discovery/local_network_access.h"

// Instance variables and @synthesize are spelled out so that the file also
// builds with runtimes that do not synthesize properties by themselves.
@interface KULocalNetworkProbe : NSObject <NSNetServiceDelegate, NSNetServiceBrowserDelegate> {
    BOOL _granted;
    BOOL _finished;
    NSNetService* _service;
    NSNetServiceBrowser* _browser;
}
@property(nonatomic) BOOL granted;
@property(nonatomic) BOOL finished;
@property(nonatomic, strong) NSNetService* service;
@property(nonatomic, strong) NSNetServiceBrowser* browser;
- (void)start;
- (void)stop;
@end

@implementation KULocalNetworkProbe

@synthesize granted = _granted;
@synthesize finished = _finished;
@synthesize service = _service;
@synthesize browser = _browser;

#if !__has_feature(objc_arc)
- (void)dealloc {
    [_service release];
    [_browser release];
    [super dealloc];
}
#endif

- (void)start {
    NSString* name = [[NSProcessInfo processInfo] globallyUniqueString];
    NSNetService* service = [[NSNetService alloc] initWithDomain:@"local."
                                                            type:@"_korvanupdater-probe._tcp."
                                                            name:name
                                                            port:0];
    self.service = service;
    [self.service setDelegate:self];
    [self.service publishWithOptions:0];

    NSNetServiceBrowser* browser = [[NSNetServiceBrowser alloc] init];
    self.browser = browser;
#if !__has_feature(objc_arc)
    [service release];  // the properties hold them now
    [browser release];
#endif
    [self.browser setDelegate:self];
    [self.browser searchForServicesOfType:@"_services._dns-sd._udp." inDomain:@"local."];
}

- (void)stop {
    [self.service stop];
    [self.browser stop];
}

- (void)netServiceBrowser:(NSNetServiceBrowser*)browser
           didFindService:(NSNetService*)service
               moreComing:(BOOL)moreComing {
    (void)browser;
    (void)service;
    (void)moreComing;
    self.granted = YES;
    self.finished = YES;
}

- (void)netServiceBrowser:(NSNetServiceBrowser*)browser
             didNotSearch:(NSDictionary<NSString*, NSNumber*>*)errorDict {
    (void)browser;
    (void)errorDict;
    self.finished = YES;
}

@end

namespace local_network_access {

bool check(std::chrono::duration<std::int64_t, std::milli> timeout) {
    BOOL granted = NO;
    @autoreleasepool {
        // In front, so that the system's prompt is seen.
        [NSApp activateIgnoringOtherApps:YES];

        KULocalNetworkProbe* probe = [[KULocalNetworkProbe alloc] init];
        [probe start];
        NSDate* deadline =
            [NSDate dateWithTimeIntervalSinceNow:static_cast<double>(timeout.count()) / 1000.0];
        if (!probe.finished) {
            while ([deadline timeIntervalSinceNow] > 0) {
                [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode
                                         beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.05]];
                if (probe.finished)
                    break;
            }
        }
        granted = probe.granted;
        [probe stop];
#if !__has_feature(objc_arc)
        [probe release];
#endif
    }
    return granted;
}

}  // namespace local_network_access
