'use strict';
// The addon's own exports object: startScan, stopScan, getScanResult,
// TandemConnection, connectToDirectCandidate, connectToLocal,
// connectToFoundDevice, connectToRemote, connectAutoroute.
module.exports = require('./build/Release/tandem5_vorel.node');
