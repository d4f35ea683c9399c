#include "app/accesssetup.h"

#include "net/tlsfiles.h"

AccessSetup readAccessSetup(const HubOptions& options)
{
    AccessSetup setup;
    setup.rules.allowedOrigins = options.allowedOrigins;
    if (options.token) {
        setup.rules.token = PairingToken::generate();
        setup.tokenGenerated = true;
    } else if (!options.tokenFile.isEmpty()) {
        // A file that holds no usable token stops the start: falling back to a new token would
        // lock out every client that was given the file's, and running without one would let
        // in anybody the file was meant to keep out.
        setup.rules.token = PairingToken::readFile(options.tokenFile, &setup.error);
        if (!setup.error.isEmpty())
            return setup;
    }
    if (!options.tlsCertificate.isEmpty())
        setup.tls = readTlsFiles(options.tlsCertificate, options.tlsKey, &setup.error);
    return setup;
}
