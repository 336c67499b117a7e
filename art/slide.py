#!/usr/bin/env python3
# Writes art/slide.svg, the slide background: layered ridges, glow and sparks placed from fixed
# seeds, so running it again gives the same picture.  Usage: python3 art/slide.py
import math, os, random
R = random.Random(7)
W, H = 900, 460

def ridge(y0, amp, rough, xs=W, seed=0, step=6, base_fn=None):
    # midpoint displacement ridge line
    r = random.Random(seed)
    n = 129
    pts = [0.0]*n
    pts[0] = r.uniform(-1,1); pts[-1] = r.uniform(-1,1)
    size = n-1; scale = 1.0
    while size > 1:
        half = size//2
        for i in range(half, n-1, size):
            pts[i] = (pts[i-half]+pts[i+half])/2 + r.uniform(-scale, scale)
        size = half; scale *= rough
    out=[]
    for i,v in enumerate(pts):
        x = -20 + (xs+40)*i/(n-1)
        y = y0 + amp*v + (base_fn(x) if base_fn else 0)
        out.append((x,y))
    return out

def path_from(pts, bottom=H+10):
    d = "M%.1f %d " % (pts[0][0], bottom)
    d += " ".join("L%.1f %.1f" % p for p in pts)
    d += " L%.1f %d Z" % (pts[-1][0], bottom)
    return d

def hollow(depth, center, width):
    # valley shape: lower in the middle -> a hollow
    return lambda x: depth*math.exp(-((x-center)/width)**2)

parts = []
A = parts.append
A('<?xml version="1.0" encoding="UTF-8"?>')
A('<!-- Written by art/slide.py. Slide background, 900 x 460: a hollow at twilight, embers')
A('     glowing in the valley and sparks drifting up; darker at the lower left, where the slide')
A('     text sits. -->')
A('<svg xmlns="http://www.w3.org/2000/svg" width="900" height="460" viewBox="0 0 900 460">')
A('<defs>')
A('''  <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#12152a"/>
    <stop offset="0.28" stop-color="#262244"/>
    <stop offset="0.5" stop-color="#523050"/>
    <stop offset="0.64" stop-color="#a2474a"/>
    <stop offset="0.72" stop-color="#e0733e"/>
    <stop offset="0.8" stop-color="#f5a05a"/>
  </linearGradient>
  <radialGradient id="sun" cx="585" cy="330" r="320" gradientUnits="userSpaceOnUse">
    <stop offset="0" stop-color="#ffe1a8" stop-opacity="0.95"/>
    <stop offset="0.12" stop-color="#ffb56a" stop-opacity="0.7"/>
    <stop offset="0.4" stop-color="#ff7a3d" stop-opacity="0.25"/>
    <stop offset="1" stop-color="#ff7a3d" stop-opacity="0"/>
  </radialGradient>
  <radialGradient id="ember" cx="575" cy="398" r="230" gradientUnits="userSpaceOnUse">
    <stop offset="0" stop-color="#ffb060" stop-opacity="0.9"/>
    <stop offset="0.15" stop-color="#ff7a30" stop-opacity="0.55"/>
    <stop offset="0.45" stop-color="#ff6a2a" stop-opacity="0.18"/>
    <stop offset="1" stop-color="#ff6a2a" stop-opacity="0"/>
  </radialGradient>
  <linearGradient id="mist" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#f08a55" stop-opacity="0"/>
    <stop offset="0.5" stop-color="#e88a5c" stop-opacity="0.35"/>
    <stop offset="1" stop-color="#e88a5c" stop-opacity="0"/>
  </linearGradient>
  <linearGradient id="shadeLeft" x1="0" y1="0" x2="1" y2="0">
    <stop offset="0" stop-color="#0b0a10" stop-opacity="0.6"/>
    <stop offset="0.45" stop-color="#0b0a10" stop-opacity="0.25"/>
    <stop offset="0.7" stop-color="#0b0a10" stop-opacity="0"/>
  </linearGradient>
  <linearGradient id="shadeBottom" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0.5" stop-color="#0b0a10" stop-opacity="0"/>
    <stop offset="1" stop-color="#0b0a10" stop-opacity="0.75"/>
  </linearGradient>
  <linearGradient id="shadeTop" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="#0b0a10" stop-opacity="0.35"/>
    <stop offset="0.15" stop-color="#0b0a10" stop-opacity="0"/>
  </linearGradient>
  <filter id="blur2" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="2"/></filter>
  <filter id="blur6" x="-20%" y="-50%" width="140%" height="200%"><feGaussianBlur stdDeviation="6"/></filter>
  <filter id="blur1" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="1"/></filter>
  <filter id="spark" x="-200%" y="-200%" width="500%" height="500%"><feGaussianBlur stdDeviation="1.6"/></filter>''')
A('</defs>')
A('<rect width="900" height="460" fill="url(#sky)"/>')
# stars
A('<g fill="#fff3e0">')
for i in range(90):
    x = R.uniform(0, W); y = R.uniform(0, 170)**1.0
    r = R.choice([0.5,0.6,0.7,0.8,1.0,1.2])
    o = max(0.1, 0.75 - y/200) * R.uniform(0.4, 1)
    A('  <circle cx="%.1f" cy="%.1f" r="%.1f" opacity="%.2f"/>' % (x, y, r, o))
A('</g>')
A('<circle cx="585" cy="330" r="320" fill="url(#sun)"/>')
A('<circle cx="585" cy="296" r="14" fill="#fff0cf" opacity="0.9" filter="url(#blur2)"/>')
# clouds: long wisps lit from below
A('<g filter="url(#blur6)">')
for (cx, cy, rx, ry, col, op) in [(250,140,170,5,"#b8606a",0.35),(330,146,90,4,"#d47868",0.3),(740,108,150,4,"#9a5070",0.35),
                                  (480,232,210,5,"#f39a6a",0.4),(800,250,120,4,"#ffb07a",0.4),(130,250,120,4,"#e8845e",0.3)]:
    A('  <ellipse cx="%d" cy="%d" rx="%d" ry="%d" fill="%s" opacity="%.2f"/>' % (cx,cy,rx,ry,col,op))
A('</g>')
# mountain layers far -> near
layers = [
    (262, 38, 0.55, 11, "#8a4a5a", hollow(18, 600, 180)),
    (290, 34, 0.55, 23, "#5e3447", hollow(30, 580, 170)),
    (322, 30, 0.52, 37, "#3a2336", hollow(42, 570, 160)),
]
for idx,(y0, amp, rough, seed, col, fn) in enumerate(layers):
    pts = ridge(y0, amp, rough, seed=seed, base_fn=fn)
    A('<path d="%s" fill="%s"/>' % (path_from(pts), col))
    A('<path d="%s" fill="none" stroke="#ffb27a" stroke-opacity="%.2f" stroke-width="1"/>' % (" ".join(("M" if i==0 else "L")+"%.1f %.1f"%p for i,p in enumerate(pts)), 0.22-idx*0.08))
    A('<rect x="0" y="%d" width="900" height="60" fill="url(#mist)" opacity="%.2f"/>' % (y0 - 10 + idx*8, 0.9 - idx*0.2))
floor = ridge(388, 5, 0.5, seed=61)
A('<path d="%s" fill="#2b1c2a"/>' % path_from(floor))
A('<rect x="0" y="180" width="900" height="280" fill="url(#ember)"/>')
A('<g filter="url(#blur1)">')
for i in range(34):
    x = R.gauss(575, 50); y = R.uniform(384, 404)
    rr = R.uniform(0.9, 2.0)
    A('  <circle cx="%.1f" cy="%.1f" r="%.1f" fill="#ff8a3d" opacity="0.45"/>' % (x, y, rr*3))
    A('  <circle cx="%.1f" cy="%.1f" r="%.1f" fill="%s"/>' % (x, y, rr, R.choice(["#fff0c0","#ffd27a","#ffb25a"])))
A('</g>')
near_l = ridge(392, 14, 0.5, seed=51, base_fn=lambda x: -0.00045*(x-570)**2 + 30*math.exp(-((x-570)/70)**2))
A('<path d="%s" fill="#1f1724"/>' % path_from(near_l))
A('<rect x="0" y="300" width="900" height="80" fill="url(#mist)" opacity="0.35"/>')
front = ridge(472, 16, 0.5, seed=77, base_fn=lambda x: -0.00075*(x-610)**2)
A('<path d="%s" fill="#100c14"/>' % path_from(front))

# pine silhouettes on the front slopes
def ground(x, pts):
    for (x1,y1),(x2,y2) in zip(pts, pts[1:]):
        if x1 <= x <= x2:
            return y1 + (y2-y1)*(x-x1)/(x2-x1)
    return pts[-1][1]
def pine(x, base, h, col):
    w = h*0.32
    d = "M%.1f %.1f " % (x, base - h)
    tiers = 4
    left=[]; right=[]
    for t in range(1, tiers+1):
        ty = base - h + h*t/tiers*0.92
        tw = w*(0.35+0.65*t/tiers)
        right.append((x+tw, ty)); right.append((x+tw*0.45, ty-h*0.04))
        left.append((x-tw, ty)); left.append((x-tw*0.45, ty-h*0.04))
    pts = right[:-1] + [(x+h*0.03, base-h*0.08),(x+h*0.03, base),(x-h*0.03, base),(x-h*0.03, base-h*0.08)] + list(reversed(left[:-1]))
    d += " ".join("L%.1f %.1f"%p for p in pts) + " Z"
    return '<path d="%s" fill="%s"/>' % (d, col)
A('<g>')
for layer_pts, col, xs, hr in [(near_l, "#1d1622", list(range(60, 380, 19)) + list(range(760, 900, 17)), (14, 28)),
                               (front, "#110d15", list(range(-10, 330, 15)) + list(range(880, 910, 15)), (30, 64))]:
    for x in xs:
        x += R.uniform(-6, 6)
        A('  ' + pine(x, ground(x, layer_pts)+4, R.uniform(*hr), col))
A('</g>')
# drifting sparks rising from the hollow
A('<g>')
for i in range(110):
    t = R.random()
    y = 400 - t*370
    x = 575 + R.gauss(0, 35 + t*190) + t*120
    r = R.uniform(0.6, 2.0) * (1.3 - t*0.6)
    col = R.choice(["#ffd08a", "#ffb05a", "#ff8a3d", "#ffc27a"])
    op = R.uniform(0.55, 1.0) * (1 - t*0.55)
    A('  <circle cx="%.1f" cy="%.1f" r="%.1f" fill="%s" opacity="%.2f" filter="url(#spark)"/>' % (x, y, r*1.9, col, op*0.7))
    ln = R.uniform(3, 8) * (1.2 - t*0.4)
    ang = math.radians(R.uniform(-80, -50))
    w = max(0.5, r*0.55)
    px, py = -math.sin(ang)*w, math.cos(ang)*w
    tx, ty = x - ln*math.cos(ang), y - ln*math.sin(ang)
    if R.random() < 0.45:
        A('  <path d="M%.1f %.1f L%.1f %.1f L%.1f %.1f Z" fill="#ffc27a" opacity="%.2f"/>' % (x+px, y+py, x-px, y-py, tx, ty, op*0.55))
    A('  <circle cx="%.1f" cy="%.1f" r="%.1f" fill="#fff1d6" opacity="%.2f"/>' % (x, y, max(0.6, r*0.6), op))
A('</g>')
# shading for the slide text at the lower left and a soft top edge under the header
A('<rect width="900" height="460" fill="url(#shadeLeft)"/>')
A('<rect width="900" height="460" fill="url(#shadeBottom)"/>')
A('<rect width="900" height="460" fill="url(#shadeTop)"/>')
A('</svg>')
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'slide.svg'), 'w').write("\n".join(parts) + "\n")
