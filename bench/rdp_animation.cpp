// bench-rdp-animation [SECONDS]: a frameless window over the whole screen whose every pixel
// changes about 60 times a second (moving coloured bands and a sweeping block), for the RDP view
// benchmark's shadow server to send. Ends after SECONDS when given.
#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdlib>

namespace {

class Animation : public QWidget {
 public:
  Animation() {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowFlags(Qt::FramelessWindowHint);
  }
  void step() {
    ++frame_;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    constexpr int kBand = 40;
    const int w = width(), h = height();
    for (int x = -2 * kBand; x < w + 2 * kBand; x += kBand) {
      const int hue = ((x / kBand) * 23 + frame_ * 7) % 360;
      p.fillRect(QRect(x + (frame_ * 5) % (2 * kBand), 0, kBand, h), QColor::fromHsv((hue + 360) % 360, 200, 220));
    }
    p.fillRect(QRect((frame_ * 9) % w, h / 3, 120, h / 3), QColor::fromHsv((frame_ * 3) % 360, 255, 255));
  }

 private:
  int frame_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Animation animation;
  animation.setGeometry(animation.screen()->geometry());
  animation.show();
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &animation, &Animation::step);
  tick.start(16);
  if (argc > 1 && std::atoi(argv[1]) > 0) QTimer::singleShot(std::atoi(argv[1]) * 1000, &app, &QApplication::quit);
  return app.exec();
}
