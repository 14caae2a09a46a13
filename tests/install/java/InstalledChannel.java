import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.zip.CRC32;

import com.velmora.framecaster.FrameChannel;

/**
 * FrameChannel as a user's program runs it from an installed jar: java -cp
 * framecaster-channel.jar:. InstalledChannel CHANNEL. It prints "listening" once the channel
 * is open and, after a line on standard input, closes it and prints the CRC-32 of each frame
 * it was given, one a line.
 */
public final class InstalledChannel {
    private InstalledChannel() {
    }

    public static void main(String[] args) throws IOException {
        List<Long> crcs = new ArrayList<>();
        FrameChannel channel = new FrameChannel(new FrameChannel.Listener() {
            private ByteBuffer frame;

            @Override
            public void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
                this.frame = frame;
            }

            @Override
            public void render() {
                CRC32 crc = new CRC32();
                crc.update(frame.duplicate());
                crcs.add(crc.getValue());
            }

            @Override
            public void stop() {
                frame = null;
            }
        });
        channel.init(Integer.parseInt(args[0]));
        System.out.println("listening");
        System.out.flush();
        System.in.read();
        channel.close();
        for (long crc : crcs) {
            System.out.println(crc);
        }
    }
}
