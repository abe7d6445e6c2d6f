'use strict';
// The addon's own exports object: startScan, stopScan, getScanResult,
// TandemConnection, connectToDirectCandidate, connectToLocal,
// connectToFoundDevice, connectToRemote, connectAutoroute.
// Built in build/Release, prebuilt in prebuilds/<platform>-<arch>, or built now.
module.exports = require('./lib/load-addon.js').loadAddon();
