#!/usr/bin/env node
'use strict';
// tandem-device, the binary built with this package (see lib/daemon.js).
require('../lib/daemon.js').launch('tandem-device');
