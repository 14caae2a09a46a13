package com.velmora.framecaster;

/**
 * Raised by {@link FrameChannel#init(int)} and {@link FrameChannel#unInit()} when the
 * native side fails. {@link #getMessage()} names what failed; {@link #getDetail()} ends
 * with the error code, as in {@code "swt_event_7 (error_code=183)"}.
 */
public class FramecasterException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final String detail;

    public FramecasterException(String message, String detail) {
        super(message);
        this.detail = detail;
    }

    public String getDetail() {
        return detail;
    }

    /**
     * The class, the message and the detail, as in
     * {@code "com.velmora.framecaster.FramecasterException: createSharedMemorySegment: failed (error_code=183)"}.
     * The message's trailing blank ({@code "CreateEvent failed "}) is left out here.
     */
    @Override
    public String toString() {
        String message = getMessage() == null ? "" : getMessage().stripTrailing();
        return detail == null ? getClass().getName() + ": " + message
                : getClass().getName() + ": " + message + ": " + detail;
    }
}
