/* A patch run: the archive applied item by item through the native patcher. */

// ---- patch runs ----------------------------------------------------------------------------

// Items asked of the patcher ahead of the one being reported (that one included).
var PATCH_ITEMS_AHEAD = 8;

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
    // The patcher runs its calls one after the other: with the next items already asked for, it
    // goes on with them while this item's answer travels back and is reported, so an archive of
    // many small items does not wait for a round trip between every two. Reports still come one
    // by one, in order. After a full disk the items already asked for run too, and the file
    // check the player is sent to settles them all.
    var asked = {};
    var stopped = false;
    var ask = function (i) {
      if (stopped || i >= count || asked[i]) return;
      var named = launcher.patch.name(i);
      named.then(null, function () {});  // a failure is reported with the item
      var done = launcher.patch.process(i);
      done.then(null, function () {});
      asked[i] = { named: named, done: done };
    };
    var step = function (i) {
      if (i >= count) {
        self.info('patch done', self.fileName);
        quietly(launcher.patch.close(), 'patch');
        self.onFinish();
        return;
      }
      // The next item waits for this one's report: a report arriving after the finish would
      // describe a run that has ended. `named` is the item's name, asked for beside its run.
      var report = function (error, named) {
        var reported = function (name) {
          self.onProgress({ file_name: name, progress: i / count });
          if (error) {
            self.error('patch item', i, error.message);
            // Every item after a full disk would fail the same way.
            if (self.onDiskFull && isDiskFull(error)) {
              stopped = true;
              quietly(launcher.patch.close(), 'patch');
              self.onDiskFull(error);
              return;
            }
            self.onError(error);
          }
          step(i + 1);
        };
        named.then(reported, function () { reported(''); });
      };
      if (!self.only) {
        for (var k = i; k < i + PATCH_ITEMS_AHEAD; ++k) ask(k);
        var item = asked[i];
        delete asked[i];
        item.done.then(function () { report(null, item.named); },
                       function (e) { report(e, item.named); });
        return;
      }
      // Which items run depends on their names: one item at a time, its name first.
      var named = launcher.patch.name(i);
      named.then(null, function () {});  // a failure is reported with the item
      var run = function () {
        launcher.patch.process(i).then(function () { report(null, named); },
                                       function (e) { report(e, named); });
      };
      named.then(function (name) {
        if (self.only(name)) run();
        else step(i + 1);
      }, function (e) { report(e, named); });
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
