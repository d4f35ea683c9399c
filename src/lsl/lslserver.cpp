// Placeholder until the push thread lands: the bridge accepts the controllers' signals and
// drops every sample.
#include "lsl/lslserver.h"

LSLServer::LSLServer(QObject* parent) : QObject(parent)
{
    connect(this, &LSLServer::addAdsData, this, &LSLServer::onAddAdsData, Qt::DirectConnection);
    connect(this, &LSLServer::addImuData, this, &LSLServer::onAddIMUData, Qt::DirectConnection);
    connect(this, &LSLServer::addEvent, this, &LSLServer::onAddEvent, Qt::DirectConnection);
}

LSLServer::~LSLServer() = default;

bool LSLServer::start(const DeviceInfo&) { return false; }
bool LSLServer::startOrUpdate(const DeviceInfo&) { return false; }
void LSLServer::close() {}
void LSLServer::runPushLoop() {}
void LSLServer::onAddAdsData(double, double*) {}
void LSLServer::onAddIMUData(int, double, double*) {}
void LSLServer::onAddEvent(int, double, const QString&) {}
