/* A patch run: the archive applied item by item through the native patcher. */

// ---- patch runs ----------------------------------------------------------------------------

function Patch(options) {
  BaseLog.call(this);
  this.fileName = options.fileName;
  this.onProgress = options.progress || function () {};
  this.onError = options.error || function () {};
  this.onFinish = options.finish || function () {};
  // Only the items whose names pass this test are run (all when absent).
  this.only = options.only || null;
  // Asked with the bytes applying the patch needs at its peak, and what to call when they fit.
  this.onSpace = options.space || null;
  this.onDiskFull = options.diskFull || null;
}
extend(Patch, BaseLog);

Patch.prototype.apply = function () {
  var self = this;
  this.info('patch', this.fileName);
  quietly(launcher.patch.close(), 'patch');
  launcher.patch.open(this.fileName).then(function (count) {
    var step = function (i) {
      if (i >= count) {
        self.info('patch done', self.fileName);
        quietly(launcher.patch.close(), 'patch');
        self.onFinish();
        return;
      }
      // The next item waits for this one's report: a report arriving after the finish would
      // describe a run that has ended.
      var report = function (error) {
        var reported = function (name) {
          self.onProgress({ file_name: name, progress: i / count });
          if (error) {
            self.error('patch item', i, error.message);
            // Every item after a full disk would fail the same way.
            if (self.onDiskFull && isDiskFull(error)) {
              quietly(launcher.patch.close(), 'patch');
              self.onDiskFull(error);
              return;
            }
            self.onError(error);
          }
          step(i + 1);
        };
        launcher.patch.name(i).then(reported, function () { reported(''); });
      };
      if (!self.only) {
        launcher.patch.process(i).then(function () { report(null); }, report);
        return;
      }
      launcher.patch.name(i).then(function (name) {
        if (self.only(name)) launcher.patch.process(i).then(function () { report(null); }, report);
        else step(i + 1);
      }, report);
    };
    // The need is worked out only when somebody asks: it decodes compressed items.
    if (!self.onSpace) {
      step(0);
      return;
    }
    launcher.patch.space_need().then(null, function (e) {
      self.warning('space need unknown', e && e.message);
      return 0;
    }).then(function (need) {
      self.onSpace(need, function () { step(0); }, function () { quietly(launcher.patch.close(), 'patch'); });
    });
  }, function (e) {
    // A patch that cannot be opened has changed nothing; reporting it as a failed item lets
    // the update fall back to a repair instead of waiting for ever.
    self.error('patch open failed', self.fileName, e && e.message);
    self.onError(e instanceof Error ? e : new Error(String(e)));
    self.onFinish();
  });
};
